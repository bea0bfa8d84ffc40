/* The flash branches of the update run and their rollback parts, as the run
 * calls them. Each branch works in the update directory (the working
 * directory) with the run state of updater.h and writes its own stage P
 * progress. */
#ifndef UPDATER_FLASH_BRANCH_H
#define UPDATER_FLASH_BRANCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the run does after a branch that returned a non-zero result. */
typedef enum {
    UPDT_NEXT_COMMON_END = 0, /* stop: straight to the common end */
    UPDT_NEXT_ROLLBACK = 1,   /* stop: the rollback step, then the common end */
    UPDT_NEXT_CONTINUE = 2    /* keep the result, go on with the post-action */
} UPDT_NEXT_STEP;

/* Flash state that lives from the RedBoot branch to the common end. */
typedef struct {
    void *pFisTable; /* FIS_ENTRY array read from the flash image directory (malloc), or NULL */
    int nFisEntries;
} UPDT_FLASH_STATE;

/* Fills gPatchInfo / gEmmcPatchInfo / gszDevMtdPartition / gPartDevMap for
 * the platform and logs which flash layout it is. */
void UPDTSelectPatchTables(int blUsbBoot);

/* Boot-device branch: boot images on /dev/quorboot2, then the boot loader.
 * Returns 0 or the result; *pNext tells where the run goes on. */
int UPDTBootDeviceBranch(int blSmallUpdate, UPDT_NEXT_STEP *pNext);

/* eMMC branch: boot images on /dev/sda4. 0, or the result (common end). */
int UPDTEmmcBranch(int blSmallUpdate);

/* RedBoot branch: reads the flash image directory into pState (kept for the
 * rollback, freed by the run), builds the patch table, saves and rewrites
 * the partitions. Returns 0 or the result; *pNext tells where the run goes. */
int UPDTRedBootBranch(UPDT_FLASH_STATE *pState, UPDT_NEXT_STEP *pNext);

/* Rollback parts: the eMMC images from their backup; the flash partitions
 * and directory entries from b@ckup (0, or -1 on failure). */
void UPDTEmmcRollBack(void);
int UPDTRedBootRollBack(UPDT_FLASH_STATE *pState);

#ifdef __cplusplus
}
#endif

#endif
