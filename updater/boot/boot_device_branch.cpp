// The boot-device branch of the update run: boot images on the boot device, then the boot loader.
#include <unistd.h>

#include "boot/boot_images_internal.hpp"
#include "boot/boot_branch.h"
#include "common/progress.h"
#include "qlibc/log.h"
#include "quor/boot.h"
#include "uboot/uboot.h"

namespace {

constexpr int kInstallAttempts = 5;
constexpr unsigned kRemountPauseSeconds = 5;

} // namespace

extern "C" int UPDTBootDeviceBranch(int blSmallUpdate, UPDT_NEXT_STEP *pNext) {
    UPDT_NEXT_STEP dummy;
    UPDT_NEXT_STEP &next = pNext != nullptr ? *pNext : dummy;
    next = UPDT_NEXT_COMMON_END;

    // The backup of an unfinished update is checked whole before any of it
    // is written back.
    if (int iCheck = updt::CheckBootBackupBeforeUse(); iCheck != 0)
        return iCheck;
    // A run cut off during the boot loader's rewrite may have left it erased:
    // it goes back before anything else.
    if (UPDTRecoverUnfinishedBootLoader() != 0)
        return UPDT_ERR_BOOT_PARTITION;
    if (updt::MountBootDevice() != 0) {
        QLOG_ERR("fail to unlock boot partition");
        return UPDT_ERR_BOOT_PARTITION;
    }
    // A run cut off between saving the images and ending left them marked:
    // they go back before this run saves anything of its own.
    if (UPDTRecoverUnfinishedBootImages(gPatchInfo, gPatchInfoCount) != 0) {
        QUORBootUmount();
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 10);
    if (QUORBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
        QLOG_ERR("fail to initialize patch info");
        QUORBootUmount();
        return UPDT_ERR_PATCH_INFO;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 30);
    if (!gblGroupUpdate && QUORBootBackupPatch(gPatchInfo, gPatchInfoCount) != 0) {
        QLOG_ERR("failed to backup images");
        QUORBootUmount();
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 40);
    for (int n = 0;; ++n) {
        if (QUORBootInstallPatch(gPatchInfo, gPatchInfoCount, blSmallUpdate) != 0) {
            QLOG_ERR("failed to install images");
            if (!gblGroupUpdate)
                UPDTRestoreBootImages(gPatchInfo, gPatchInfoCount);
            QUORBootUmount();
            return UPDT_ERR_SPACE_OR_INSTALL;
        }
        UPDTSetProgress(UPDT_STAGE_PATCH, 60);
        if (blSmallUpdate)
            break;
        // Verified as the next boot will see it: unmounted, left alone for a
        // while, mounted again (a mount that a process holds busy is
        // detached, so that this one is fresh).
        QUORBootUmountDetached();
        ::sleep(kRemountPauseSeconds);
        if (updt::MountBootDevice() != 0) {
            // The known text, though the step that failed is the mount.
            QLOG_ERR("fail to unlock boot partition");
            return UPDT_ERR_BOOT_PARTITION;
        }
        if (QUORBootVerifyPatch(UPDT_BOOT_MOUNT_POINT) == 0)
            break;
        QLOG_ERR("failed to verify images, retry %d", n);
        if (gblGroupUpdate) {
            QUORBootUmount();
            return UPDT_ERR_BOOT_PARTITION;
        }
        if (n == kInstallAttempts - 1) {
            // Images that failed verification five times must not stay the
            // ones the appliance boots.
            UPDTRestoreBootImages(gPatchInfo, gPatchInfoCount);
            QUORBootUmount();
            next = UPDT_NEXT_ROLLBACK;
            return UPDT_ERR_BOOT_PARTITION;
        }
    }
    // Entered still mounted; the step unmounts and writes P 70 to 100.
    int result = UpdateUBootWithQuorbootPresent();
    if (result != 0)
        next = UPDT_NEXT_CONTINUE;
    return result;
}
