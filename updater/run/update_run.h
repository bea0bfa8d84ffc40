/* The program, the update run and the steps of the run. */
#ifndef UPDATER_UPDATE_RUN_H
#define UPDATER_UPDATE_RUN_H

#include "common/progress.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options of an update run that main passes down. */
typedef struct {
    const char *szProgramPath; /* first element of the argument vector */
    int blUsbBoot;             /* platform boots from a separate boot device */
    int blSmallUpdate;         /* -r */
    int blKeepRecoverCopy;     /* -i */
    int blForceExtract;        /* -x */
    int blFinalStageS;         /* -s */
} UPDT_RUN_OPTIONS;

/* The program: parses the command line and performs one pass. */
int UPDTMain(int argc, char *argv[]);

/* The update run, from entering the update directory to the end of the run. */
int UPDTUpdateRun(const UPDT_RUN_OPTIONS *pOptions);

/* The appliance kernel's call that reserves (1) or releases (0) the flash
 * driver's buffer: 0, or UPDT_ERR_MTD_BUFFER (a missing call counts as 0). */
int UPDTSetMtdDriverBuffer(int blReserve);
/* Runs uboot_do_upd.sh of the update directory when present: 0, or -1 when
 * it cannot be started. */
int QUORRedBootUpdCheckAndApply(void);
/* Removes <update directory>/b@ckup. */
void UPDTRemoveBackupDir(void);
/* Removes the start reason "qom-upgrade" from every package service. */
void UPDTResetServiceReason(void);
/* The failure end of a run: log lines and the final progress; returns iResult. */
int UPDTFailureEnd(UPDT_STAGE cStage, int iResult);

#ifdef __cplusplus
}
#endif

#endif
