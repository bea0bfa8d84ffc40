/* Post-action of the update run: recover copy and staging. */
#ifndef UPDATER_POST_ACTION_H
#define UPDATER_POST_ACTION_H

#include "common/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, UPDT_ERR_STAGE_FILES or UPDT_ERR_MIGRATION_BACKUP. */
int UPDTPostAction(int blSmallUpdate, int blKeepRecoverCopy, int blForceExtract,
                   PATCH_VERSION_INFO *pPatch);
/* The recover copy under .quor/patch of the system partition: 0 or -1. */
int UPDTBackupImageForMigration(void);
/* Stages the system archive and packages on the volume: 0 or -1. */
int UPDTStageUpgradeFiles(PATCH_VERSION_INFO *pPatch, int blForceExtract);
/* Removes the staged files that exist. */
void UPDTRemoveStagedFiles(void);
/* Checks the recover copy below szRoot (-v). */
int UPDTVerifyRecoverPatch(const char *szRoot);

#ifdef __cplusplus
}
#endif

#endif
