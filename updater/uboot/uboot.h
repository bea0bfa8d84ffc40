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
/* The boot-loader step of boot-device systems, entered with the boot
 * partition mounted: unmounts it, then rewrites the "u-boot" partition when
 * the package's RedBoot.msys differs from it. Returns 0, or
 * UPDT_ERR_BOOT_PARTITION when the boot loader could not be saved, or could
 * neither be updated nor restored (with -g: not updated); UPDT_ERR_BACKUP
 * when it put the old boot loader back but the mark of its copy cannot be
 * removed (the copy is kept). Once the new boot loader is written and
 * verified the copy stays, marked with the boot images: its line goes with
 * theirs when the run ends well (UPDTReleaseBootImageBackup), the copy right
 * after (updt::RemoveReleasedBootLoaderCopy). */
int UpdateUBootWithQuorbootPresent(void);

#ifdef __cplusplus
}

namespace updt {
// FillupPatchInfoWithSpecifiedMTD over the MTD table at szTable (the
// kernel's is /proc/mtd).
int FillupPatchInfoFromTable(const char *szTable, PATCH_INFO *pInfo, char *szDev, size_t cbDev);
// At the run's end: removes the old boot loader's copy that this run's
// boot-loader step kept once the new boot loader was in, when the mark no
// longer lists it (the release took its line off). A mark that still lists
// it, or that cannot be read, keeps it.
void RemoveReleasedBootLoaderCopy();
} // namespace updt
#endif

#endif
