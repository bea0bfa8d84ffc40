/* The RedBoot flash branch of the update run and its rollback part, as the
 * run calls them. The branch works in the update directory (the working
 * directory) with the run state of updater.h and writes its own stage P
 * progress. */
#ifndef UPDATER_FLASH_BRANCH_H
#define UPDATER_FLASH_BRANCH_H

#include "common/updater.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The flash image directory the RedBoot branch read, kept by the run from
 * the branch to its end for the rollback step (defined below for C++). */
typedef struct UPDT_FLASH_STATE UPDT_FLASH_STATE;

/* Fills gPatchInfo / gEmmcPatchInfo / gszDevMtdPartition / gPartDevMap for
 * the platform and logs which flash layout it is. */
void UPDTSelectPatchTables(int blUsbBoot);

/* RedBoot branch: reads the flash image directory into pState (kept for the
 * rollback), builds the patch table, saves and rewrites the partitions.
 * Returns 0 or the result; *pNext tells where the run goes. */
int UPDTRedBootBranch(UPDT_FLASH_STATE *pState, UPDT_NEXT_STEP *pNext);

/* Rollback part: the flash partitions and directory entries from b@ckup,
 * when pState holds a directory (0 when it holds none, or -1 on failure). */
int UPDTRedBootRollBack(UPDT_FLASH_STATE *pState);

#ifdef __cplusplus
}

#include <vector>

#include "quor/mtd.h"

// The records of the flash image directory, in flash order, once the RedBoot
// branch has read them whole; empty on a run that read none. The branch fills
// it and nothing else writes it; the records go with the state.
struct UPDT_FLASH_STATE {
    std::vector<FIS_ENTRY> records;
};
#endif

#endif
