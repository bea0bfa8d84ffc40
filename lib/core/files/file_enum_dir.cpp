// Appends the names of the directory entries that match a pattern to a string list.
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"

extern "C" int QLIBCFileEnumDir(const char *szDir, const char *szPattern, QLIBCSZLIST **ppList,
                                int flags) {
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::unique_dir pDir(::opendir(szDir));
    if (!pDir) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if ((flags & (QLIBC_ENUM_DIR | QLIBC_ENUM_FILE)) == 0)
        flags |= QLIBC_ENUM_DIR | QLIBC_ENUM_FILE;

    while (const struct dirent *pEntry = ::readdir(pDir.get())) {
        const char *szName = pEntry->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
            continue;
        char szPath[4096];
        struct stat st;
        // An entry whose status cannot be read (a broken link, a path too
        // long for the buffer) is skipped.
        if (!qlibc::format_to(szPath, sizeof szPath, "%s/%s", szDir, szName) ||
            ::stat(szPath, &st) != 0)
            continue;
        bool blTaken = ((flags & QLIBC_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
                       ((flags & QLIBC_ENUM_FILE) && S_ISREG(st.st_mode));
        if (!blTaken)
            continue;
        if (szPattern != nullptr && !QLIBCFileLineMatch(szName, szPattern, flags))
            continue;
        QLIBCSzListAppend(ppList, szName); // a failed append is passed over
    }
    return (*ppList)->nItem;
}
