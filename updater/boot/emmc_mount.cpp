// Mounts the eMMC boot partition for the boot image steps.
#include "boot/boot_images_internal.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"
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
    // are read or written there.
    const int ready = QUORBootMountPointReady(UPDT_BOOT_MOUNT_POINT);
    if (ready != QUOR_MOUNT_POINT_READY) {
        if (ready == QUOR_MOUNT_POINT_NOT_MADE)
            QLOG_ERR("Fail to make directory [%s]", UPDT_BOOT_MOUNT_POINT);
        updt::TellBootMountPointRefused(ready);
        return -1;
    }
    // The partition left mounted there (by a run killed before its unmount,
    // or held by a process working in it) stays: the name must lead to its
    // whole file system, whatever a mount names as its source.
    if (QUORBootMountedAt(UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT) == 1) {
        QLOG_ERR("root [%s] is already mounted on [%s]", UPDT_EMMC_BOOT_DEVICE,
                 UPDT_BOOT_MOUNT_POINT);
        return 0;
    }
    return QUORBootMountChecked(UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT_POINT, MountPartition,
                                nullptr);
}
