// Marks which boot images the update brings, with their data lengths.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"

// For each row, a file at szFileName marks the row for update, with that file's length. Otherwise
// the row is skipped and takes the length of the same name on the mounted boot partition, or 0 if
// absent. Returns 0, or -1 on bad input or any failure, leaving earlier rows already filled.
extern "C" int QUORBootInitPatch(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    for (int i = 0; i < nRows; ++i) {
        PATCH_INFO &row = pInfo[i];
        struct stat st;
        if (::access(row.szFileName, F_OK) == 0) {
            if (::stat(row.szFileName, &st) != 0) {
                QLOG_FN(LOG_ERR, "failed to stat file %s", row.szFileName);
                return -1;
            }
            row.fNeedUpdate = 1;
            // Length is allocated space, not st_size: 3 blocks of 512 bytes give 1536.
            row.ulDataLen = static_cast<uint32_t>(st.st_blocks * 512);
            continue;
        }
        row.fNeedUpdate = 0;
        if (row.fRequired) {
            QLOG_ERR("Lake of %s for upgrade", row.szFileName);
            return -1;
        }
        char path[updt::kBootCmdSize];
        if (!qlibc::format_to(path, sizeof path, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.szFileName)) {
            QLOG_ERR("Failed to stat file %s", row.szFileName);
            return -1;
        }
        if (::stat(path, &st) == 0) {
            row.ulDataLen = static_cast<uint32_t>(st.st_blocks * 512);
        } else if (errno == ENOENT) {
            row.ulDataLen = 0;
        } else {
            QLOG_ERR("Failed to stat file %s", path);
            return -1;
        }
    }
    return 0;
}
