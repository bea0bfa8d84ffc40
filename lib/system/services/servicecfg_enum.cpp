// Listing of the services' default files; invalid ones are moved aside into
// the error directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "servicecfg_internal.hpp"

extern "C" int QUORServiceCfgEnum(QLIBCSZLIST **ppList) {
    if (ppList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCSZLIST *pNames = QLIBCSzListAlloc(1024);
    if (pNames == nullptr)
        return -1;
    qlibc::scope_exit freeNames([&] { QLIBCSzListFree(pNames); });
    if (QLIBCFileEnumDir(SERVICECFG_DEFAULT_DIR, nullptr, &pNames, QLIBC_ENUM_FILE) < 0)
        return -1;
    // The valid files, handed to the caller once the listing has succeeded.
    std::vector<std::string> valid;
    static constexpr char kSuffix[] = ".cfg";
    constexpr std::size_t kSuffixLen = sizeof kSuffix - 1;
    for (int i = 0; i < pNames->nItem; ++i) {
        const char *szName = QLIBCSzListGet(pNames, i);
        std::size_t len = std::strlen(szName);
        if (len < kSuffixLen || std::strcmp(szName + len - kSuffixLen, kSuffix) != 0)
            continue;
        // Room for 254 characters; a name that does not fit is passed over
        // rather than taken for another file.
        char szPath[255];
        if (!qlibc::format_to(szPath, sizeof szPath, SERVICECFG_DEFAULT_DIR "/%s", szName))
            continue;
        bool blFileTooLarge = false;
        if (quor::servicecfg::Validate(szPath, &blFileTooLarge) == 0) {
            try {
                valid.emplace_back(szPath);
            } catch (const std::bad_alloc &) {
                QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            continue;
        }
        // A file too large to be read is not known to be invalid: it stays
        // where it is and is passed over (the reader logged the file and its
        // size), so that one such file does not hide every other service.
        if (blFileTooLarge)
            continue;
        // Only an invalid file needs its name in the error directory, which
        // is longer; a name that does not fit there stays where it is rather
        // than being moved under a cut name.
        char szErrPath[255];
        if (!qlibc::format_to(szErrPath, sizeof szErrPath, SERVICECFG_ERROR_DIR "/%s", szName)) {
            QLOG_ERR("Failed to move file [%s] to [%s/%s]: name too long", szPath,
                     SERVICECFG_ERROR_DIR, szName);
            continue;
        }
        if (::mkdir(SERVICECFG_ERROR_DIR, 0755) != 0)
            QLOG_ERR("Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
        if (::rename(szPath, szErrPath) != 0)
            QLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", szPath, szErrPath, errno);
    }
    for (const std::string &path : valid)
        QLIBCSzListAppend(ppList, path.c_str());
    return 0;
}
