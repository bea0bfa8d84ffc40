/* Boot images on a boot partition (the boot device's /dev/quorboot2 or the
 * eMMC boot partition /dev/sda4, both mounted at /tmp/bootmnt).
 *
 * The patch tables are rows of PATCH_INFO (flash.h): the new image is read
 * from the update directory (the working directory) under the row's file
 * name and installed under that name; the partition's current image is saved
 * to and restored from <volume>/quorb@ckup under the row's partition name,
 * and the partition name selects the row's lines of the checksum file. */
#ifndef UPDATER_BOOT_IMAGES_H
#define UPDATER_BOOT_IMAGES_H

#include <stddef.h>

#include "flash/flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define UPDT_EMMC_BOOT_DEVICE "/dev/sda4"
/* The private scratch file of the checksum lines: in this directory, under
 * this prefix and six characters that make its name unique. */
#define UPDT_BOOT_CHECKSUM_SCRATCH_DIR "/tmp"
#define UPDT_BOOT_CHECKSUM_SCRATCH_PREFIX "checksum.quor."

/* Marks the rows whose image the update brings (need-update 1, data length
 * the file's allocated size); for the others the data length is that of the
 * partition's current file. 0, or -1 when a required image is missing or a
 * stat fails. */
int QUORBootInitPatch(PATCH_INFO *pInfo, int nRows);
/* Saves the marked rows' current images, and the other files the install
 * changes (the partition's checksum file, an image's install name where it
 * is not its partition name), into <volume>/quorb@ckup, each after removing
 * its backup of an earlier run, then marks them as the backup of an
 * unfinished update. 0, or -1 (also when a saved file is still marked as
 * that of an unfinished update). */
int QUORBootBackupPatch(PATCH_INFO *pInfo, int nRows);
/* Copies the marked rows' images into the partition and, without
 * blSmallUpdate, makes the partition's checksum file of the update's lines
 * of those rows. 0; -1; or the result number of an unreadable version
 * record. */
int QUORBootInstallPatch(PATCH_INFO *pInfo, int nRows, int blSmallUpdate);
/* Puts the saved images of the marked rows back, and the other files saved
 * with them, from the boot backup directory the run holds, each from its
 * saved file as it was proven against the mark; checks each against that
 * file and only then takes them off the backup's mark of an unfinished
 * update. 0, or -1 with the mark kept. */
int UPDTRestoreBootImages(PATCH_INFO *pInfo, int nRows);
/* Entered with the boot partition mounted, before anything else of a
 * branch: removes temp files that a cut-off install left, and, when the
 * backup is marked as that of an unfinished update, puts the images it lists
 * back and verifies them (UPDTRestoreBootImages). 0 (also when there was
 * nothing to restore), or -1 with the backup and its mark kept. */
int UPDTRecoverUnfinishedBootImages(const PATCH_INFO *pInfo, int nRows);
/* Before anything of an unfinished update is written back: whether a marked
 * boot backup directory is the system's own (a real directory of the run's
 * user that no one else may write) and whether its mark can be read (each
 * part's saved files are checked by the restore of that part, before it
 * writes). 0 (also without a mark) or UPDT_ERR_BACKUP. Writes nothing. */
int UPDTCheckUnfinishedBootBackup(void);
/* Before a run saves or writes anything of its own: puts back whatever the
 * marked backups of an unfinished update cover (the boot loader, the boot
 * images, the RedBoot flash, by platform), each part whose saved copy passes
 * its check, whatever the others' did. 0 (also when nothing is marked), or
 * the result of a refused part (21 when the boot loader's is among them, else
 * 15; 21 too when the boot partition cannot be mounted), with that part's
 * backup and mark kept. */
int UPDTRecoverUnfinishedUpdate(int blUsbBoot);
/* Takes the boot images off the backup's mark once the run has ended well.
 * 0 or -1. */
int UPDTReleaseBootImageBackup(void);
/* 0 when the directory matches its checksum file, else -1. */
int QUORBootVerifyPatch(const char *szDir);

/* Mounts the eMMC boot partition at /tmp/bootmnt unless it is mounted there
 * already. 0 when it is mounted there afterwards, -1 when not (the steps
 * that follow must then not work on the bare directory). */
int UPDTMountEmmcBootPartition(void);

#ifdef __cplusplus
}
#endif

#endif
