// Puts the saved boot images back after a failed update.
#include <cerrno>
#include <unistd.h>

#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"

namespace updt {

int RestoreSavedImages(const HeldDir &dir, const std::vector<PATCH_INFO> &rows,
                       const std::vector<qlibc::unique_fd> &saved) {
    if (saved.size() != rows.size())
        return -1;
    int answer = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PATCH_INFO &row = rows[i];
        if (row.fNeedUpdate != 1) {
            QLOG_ERR("Skip restoring [%s]", row.szPartName);
            continue;
        }
        QLOG_ERR("Restoring [%s]", row.szPartName);
        char target[kBootCmdSize];
        int result = -1; // raw status of the copy, or the removal's answer
        bool ok = false;
        if (qlibc::format_to(target, sizeof target, "%s/%s", UPDT_BOOT_MOUNT_POINT,
                             row.szPartName)) {
            if (saved[i]) {
                // Like the installation: the saved image replaces the live one
                // only once it is wholly written, from the very file proven.
                ok = ReplaceBootFileFrom(saved[i].get(), UPDT_BOOT_MOUNT_POINT, row.szPartName);
                result = ok ? 0 : -1;
                QLOG_ERR("Copying file [%s] as [%s], result[%d]", dir.Show(row.szPartName).c_str(),
                         target, result);
            } else {
                // No saved image: the partition had none before the update.
                result = ::unlink(target);
                if (result != 0 && errno == ENOENT)
                    result = 0; // nothing there is what the restore wants
                ok = result == 0;
                QLOG_ERR("Removing file [%s], result[%d]", target, result);
            }
        }
        if (!ok) {
            QLOG_ERR("Restore [%s] fail, remove it from quorboot", row.szPartName);
            answer = -1;
        }
    }
    return answer;
}

} // namespace updt
