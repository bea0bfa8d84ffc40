// Puts the saved boot images back after a failed update.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"

extern "C" int QUORBootRestorePatch(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    int answer = 0;
    for (int i = 0; i < nRows; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fNeedUpdate != 1) {
            QLOG_ERR("Skip restoring [%s]", row.szPartName);
            continue;
        }
        QLOG_ERR("Restoring [%s]", row.szPartName);
        char saved[updt::kBootCmdSize], target[updt::kBootCmdSize], cmd[updt::kBootCmdSize];
        int result = -1; // raw status of the copy, or the removal's answer
        bool ok = false;
        if (updt::BootBackupPath(saved, sizeof saved, row.szPartName) &&
            qlibc::format_to(target, sizeof target, "%s/%s", UPDT_BOOT_MOUNT_POINT,
                             row.szPartName)) {
            if (::access(saved, F_OK) == 0) {
                std::string from = updt::Word(saved), to = updt::Word(target);
                if (!from.empty() && !to.empty() &&
                    qlibc::format_to(cmd, sizeof cmd, "/bin/cp -f -- %s %s", from.c_str(),
                                     to.c_str()))
                    result = std::system(cmd);
                // Judged by the exit code alone, like every command.
                ok = result != -1 && ((result >> 8) & 0xFF) == 0;
                QLOG_ERR("Copying file [%s] as [%s], result[%d]", saved, target, result);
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
