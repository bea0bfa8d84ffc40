// Names the regular files of an update directory that belong into the recover patch.
#include <cstring>
#include <dirent.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/checksum.h"

// These names never go into the patch; IsExcluded matches them whole and case-sensitively, and
// each row holds one NUL-terminated name.
extern "C" const char gszSystemPatchExclude[QUOR_PATCH_EXCLUDE_COUNT][QUOR_PATCH_FILE_ROW] = {
    "hda1.tgz",      "indexdb.txz",  "quorhdpack_img.txz",
    "checksum.quor", "Quorvane.sig", "RedBoot.msys",
};

namespace {

bool IsExcluded(const char *szName) {
    for (const auto &row : gszSystemPatchExclude)
        if (std::strcmp(szName, row) == 0)
            return true;
    return false;
}

} // namespace

// Lists the regular files of szDir in readdir order into rows of rgszPathInfo, where cbPathInfo is
// the size in bytes; pnCount is the number of rows written, even when -7 stops the listing part
// way.
extern "C" int QUORSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[QUOR_PATCH_FILE_ROW],
                                      int cbPathInfo, int *pnCount) {
    if (szDir == nullptr || rgszPathInfo == nullptr || pnCount == nullptr || cbPathInfo <= 0) {
        QLOG_ERR("parameter cannot be NULL");
        return -1;
    }
    qlibc::unique_dir dir(::opendir(szDir));
    if (!dir) {
        QLOG_ERR("failed to open %s directory", szDir);
        return -5;
    }
    // Only whole rows count: a buffer of two and a half rows holds two names.
    const long rows = cbPathInfo / QUOR_PATCH_FILE_ROW;
    *pnCount = 0;
    while (const dirent *ent = ::readdir(dir.get())) {
        // Links, and entries whose type the file system reports as DT_UNKNOWN, fail this test and
        // are skipped too.
        if (ent->d_type != DT_REG || IsExcluded(ent->d_name))
            continue;
        // Only whole rows are written, and a name is never cut.
        if (*pnCount >= rows || std::strlen(ent->d_name) >= QUOR_PATCH_FILE_ROW) {
            QLOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        std::memcpy(rgszPathInfo[*pnCount], ent->d_name, std::strlen(ent->d_name) + 1);
        ++*pnCount;
    }
    return 0;
}
