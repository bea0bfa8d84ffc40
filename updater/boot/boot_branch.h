/* The boot-partition branches of the update run and the eMMC rollback part,
 * as the run calls them. Each branch works in the update directory (the
 * working directory) with the run state of updater.h and writes its own
 * stage P progress. */
#ifndef UPDATER_BOOT_BRANCH_H
#define UPDATER_BOOT_BRANCH_H

#include "common/updater.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Boot-device branch: boot images on /dev/quorboot2, then the boot loader.
 * Returns 0 or the result; *pNext tells where the run goes on. */
int UPDTBootDeviceBranch(int blSmallUpdate, UPDT_NEXT_STEP *pNext);

/* eMMC branch: boot images on /dev/sda4. 0, or the result (common end). */
int UPDTEmmcBranch(int blSmallUpdate);

/* Rollback part: the eMMC images from their backup. */
void UPDTEmmcRollBack(void);

#ifdef __cplusplus
}
#endif

#endif
