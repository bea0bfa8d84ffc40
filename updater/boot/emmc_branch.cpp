// The eMMC branch of the update run and its rollback: boot images on the eMMC boot partition.
#include "boot/boot_images_internal.hpp"
#include "boot/boot_branch.h"
#include "common/progress.h"
#include "qlibc/log.h"
#include "shell/shell.h"

namespace {

int Fail(int iResult, bool blRestore) {
    if (blRestore && !gblGroupUpdate)
        UPDTRestoreBootImages(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UPDTUmount(UPDT_BOOT_MOUNT_POINT);
    return iResult;
}

} // namespace

extern "C" int UPDTEmmcBranch(int blSmallUpdate) {
    if (int iCheck = updt::CheckBootBackupBeforeUse(); iCheck != 0)
        return iCheck;
    // Installing into the bare mount-point directory would report images as
    // installed that the appliance never boots.
    if (UPDTMountEmmcBootPartition() != 0)
        return UPDT_ERR_BOOT_PARTITION;
    // A run cut off between saving the images and ending left them marked:
    // they go back before this run saves anything of its own.
    if (UPDTRecoverUnfinishedBootImages(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0)
        return Fail(UPDT_ERR_BACKUP, false);
    UPDTSetProgress(UPDT_STAGE_PATCH, 10);
    if (QUORBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        QLOG_ERR("Fail to initialize patch info");
        return Fail(UPDT_ERR_PATCH_INFO, false);
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 20);
    if (!gblGroupUpdate && QUORBootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        QLOG_ERR("failed to backup images");
        return Fail(UPDT_ERR_BACKUP, false);
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 30);
    if (QUORBootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, blSmallUpdate) != 0) {
        QLOG_ERR("failed to install images");
        return Fail(UPDT_ERR_SPACE_OR_INSTALL, true);
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 40);
    // A small update keeps the partition's old checksum file, which cannot
    // describe the new images: as on the boot device, it is not verified.
    if (!blSmallUpdate && QUORBootVerifyPatch(UPDT_BOOT_MOUNT_POINT) != 0) {
        QLOG_ERR("failed to verify images");
        return Fail(UPDT_ERR_BOOT_PARTITION, true);
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 50);
    UPDTUmount(UPDT_BOOT_MOUNT_POINT);
    return 0;
}

extern "C" void UPDTEmmcRollBack(void) {
    // Restored only onto the mounted partition, never into the bare
    // directory.
    if (UPDTMountEmmcBootPartition() != 0)
        return;
    UPDTRestoreBootImages(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UPDTUmount(UPDT_BOOT_MOUNT_POINT);
}
