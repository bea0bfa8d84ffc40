// Mounts the eMMC boot partition for the boot image steps.
#include <cstring>
#include <sys/stat.h>

#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"
#include "quor/volume.h"
#include "shell/shell_exit_code.h"

extern "C" int UPDTMountEmmcBootPartition(void) {
    // The mount point lies in a world-writable directory: only a real
    // directory of the system's own is mounted on, never a link to somewhere
    // else. What others put at the name goes first; a mount there stays.
    struct stat st;
    if (QUORBootMountPointClear(UPDT_BOOT_MOUNT_POINT) != 0 ||
        updt::ShellExitCode("/bin/mkdir -p " UPDT_BOOT_MOUNT_POINT " > /dev/null 2>&1") != 0 ||
        ::lstat(UPDT_BOOT_MOUNT_POINT, &st) != 0 || !S_ISDIR(st.st_mode)) {
        QLOG_ERR("Fail to make directory [%s]", UPDT_BOOT_MOUNT_POINT);
        return -1;
    }
    FS_INFO *pInfo = nullptr;
    qlibc::scope_exit freeInfo([&] { QUORFSInfoFree(pInfo); });
    if (QUORFSInfoGet(UPDT_BOOT_MOUNT_POINT, &pInfo) > 0 && pInfo != nullptr &&
        std::strcmp(pInfo->szDevice, UPDT_EMMC_BOOT_DEVICE) == 0) {
        QLOG_ERR("root [%s] is already mounted on [%s]", UPDT_EMMC_BOOT_DEVICE,
                 UPDT_BOOT_MOUNT_POINT);
        return 0;
    }
    if (updt::ShellExitCode("/bin/mount  " UPDT_EMMC_BOOT_DEVICE " " UPDT_BOOT_MOUNT_POINT) != 0) {
        QLOG_ERR("Fail to mount volume [%s] on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT);
        return -1;
    }
    return 0;
}
