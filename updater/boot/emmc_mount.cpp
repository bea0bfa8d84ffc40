// Mounts the eMMC boot partition for the boot image steps.
#include <cstring>

#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"
#include "quor/volume.h"
#include "shell/shell_exit_code.h"

namespace {

int MountPartition(void *) {
    if (updt::ShellExitCode("/bin/mount  " UPDT_EMMC_BOOT_DEVICE " " UPDT_BOOT_MOUNT_POINT) != 0) {
        QLOG_ERR("Fail to mount volume [%s] on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int UPDTMountEmmcBootPartition(void) {
    // The mount point lies in a world-writable directory: only a directory
    // of the system's own that no one else can swap or write into is mounted
    // on, and the partition must be found mounted on it before the images
    // are read or written there. A mount of the partition there stays.
    if (QUORBootMountPointReady(UPDT_BOOT_MOUNT_POINT) != 0) {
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
    return QUORBootMountChecked(UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT, MountPartition,
                                nullptr);
}
