// The post-action of the update run: the image backup for migration and the staging of the system
// archive and packages.
#include "post/post_action.h"

#include "common/progress.h"
#include "qlibc.h"
#include "qlibc/log.h"
#include "common/updater.h"

extern "C" int UPDTPostAction(int blSmallUpdate, int blKeepRecoverCopy, int blForceExtract,
                              PATCH_VERSION_INFO *pPatch) {
    UPDTSetProgress(UPDT_STAGE_POST, 0);
    if (!gblGroupUpdate && !(blSmallUpdate && blKeepRecoverCopy != 1)) {
        if (!QLIBCConfIsUsbvantage() && UPDTBackupImageForMigration() != 0 &&
            QLIBCConfSupportDualHead()) {
            QLOG_ERR("Failed to backup image");
            return UPDT_ERR_MIGRATION_BACKUP;
        }
        if (!blSmallUpdate && UPDTStageUpgradeFiles(pPatch, blForceExtract) < 0) {
            QLOG_ERR("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGE_FILES;
        }
    }
    UPDTSetProgress(UPDT_STAGE_POST, 100);
    QLOG_ERR("==== Finish updater post-action ====");
    return UPDT_OK;
}
