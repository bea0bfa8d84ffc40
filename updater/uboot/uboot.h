/* The boot loader of boot-device systems: the "u-boot" flash partition,
 * compared with the package's image, saved to <volume>/quorb@ckup, rewritten
 * and put back. */
#ifndef UPDATER_UBOOT_H
#define UPDATER_UBOOT_H

#include <stddef.h>
#include <stdint.h>

#include "flash/flash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The word of the kernel command line that leaves the boot loader alone. */
#define UPDT_UBOOT_SKIP_WORD "skip_uboot_upd"

/* Finds the partition of pInfo's partition name in /proc/mtd, marks the row
 * and stores "/dev/mtdN" in szDev. 0, or -1 (logged). */
int FillupPatchInfoWithSpecifiedMTD(PATCH_INFO *pInfo, char *szDev, size_t cbDev);
/* Unlocks, erases, writes ulDataLen bytes of szImage and verifies them, up
 * to three attempts. 0, or -1 after the third failed attempt. */
int UpdMTDWithSpecifiedPatchInfo(const PATCH_INFO *pInfo, const char *szDev, const char *szImage);
/* When the boot loader's saved copy is marked as that of an unfinished
 * update, writes it back to the "u-boot" partition and verifies it, then
 * lets the copy go. 0 (also when there was nothing to restore), or -1
 * with the copy and its mark kept. */
int UPDTRecoverUnfinishedBootLoader(void);
/* The saved boot loader "RedBoot.msys" of szDir as its mark records it, and
 * not all 0xFF (an erased flash is no boot loader). 0, or -1 (logged). */
int UPDTCheckBootLoaderCopy(const char *szDir);
/* The boot-loader step of boot-device systems, entered with the boot
 * partition mounted: unmounts it, then rewrites the "u-boot" partition when
 * the package's RedBoot.msys differs from it. Returns 0, or
 * UPDT_ERR_BOOT_PARTITION when the boot loader could not be saved, or could
 * neither be updated nor restored (with -g: not updated); UPDT_ERR_BACKUP
 * when it ended well but the mark of its copy cannot be removed (the copy is
 * kept). Once the new boot loader is written and verified the copy's line
 * goes, but the copy stays until the run ends (updt::LetGoBootLoaderLine). */
int UpdateUBootWithQuorbootPresent(void);

#ifdef __cplusplus
}

#include <string>

namespace updt {
// FillupPatchInfoWithSpecifiedMTD over the MTD table at szTable (the
// kernel's is /proc/mtd).
int FillupPatchInfoFromTable(const char *szTable, PATCH_INFO *pInfo, char *szDev, size_t cbDev);
// The mark's line of the old boot loader's copy that this run's boot-loader
// step took off once the new boot loader was written and verified, while the
// copy is still there; empty when there is none (logged when it is gone). A
// run whose end cannot release the other marks writes it back with them.
std::string LetGoBootLoaderLine();
// At the run's end: removes that copy, unless a mark lists it again.
void RemoveLetGoBootLoaderCopy();
} // namespace updt
#endif

#endif
