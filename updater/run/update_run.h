/* Steps of the update run that other parts of the updater share. */
#ifndef UPDATER_UPDATE_RUN_H
#define UPDATER_UPDATE_RUN_H

#include "run/progress.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The appliance kernel's call that reserves (1) or releases (0) the flash
 * driver's buffer: 0, or UPDT_ERR_MTD_BUFFER (a missing call counts as 0). */
int UPDTSetMtdDriverBuffer(int blReserve);
/* Runs uboot_do_upd.sh of the update directory when present: 0, or -1 when
 * it cannot be started. */
int QUORRedBootUpdCheckAndApply(void);
/* Removes <update directory>/b@ckup. */
void UPDTRemoveBackupDir(void);
/* Clears the mark of b@ckup once the run has ended well or its rollback has
 * verified. 0 (also when there was none), or -1 when the mark stays. */
int UPDTClearFlashBackupMark(void);
/* Removes the start reason "qom-upgrade" from every package service. */
void UPDTResetServiceReason(void);
/* The failure end of a run: log lines and the final progress; returns iResult. */
int UPDTFailureEnd(UPDT_STAGE cStage, int iResult);

#ifdef __cplusplus
}
#endif

#endif
