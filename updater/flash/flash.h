/* The RedBoot flash: name-to-device map, patch tables and re-layout,
 * boot-loader comparison, partition rewrite, backup and rollback. */
#ifndef UPDATER_FLASH_H
#define UPDATER_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include "quor/mtd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Partition name to device ---------------------------------------- */

/* One row of a name-to-device map; a row of two NULLs ends the map. */
typedef struct {
    const char *szName;
    const char *szDev;
} PART_DEV_MAP;

#define UPDT_PART_DEV_MAP_ROWS 7

/* The RedBoot flash's six partitions and the end row. */
extern const PART_DEV_MAP gDefPartDevMap[UPDT_PART_DEV_MAP_ROWS];
/* The map in force: all NULL (every lookup fails) until the flash update is
 * prepared. */
extern PART_DEV_MAP gPartDevMap[UPDT_PART_DEV_MAP_ROWS];
/* Device that holds the flash image directory. */
extern char gszDevMtdPartition[64];

/* Device path of the partition (name compared ignoring case), or NULL. */
const char *SzUPDTGetDeviceByName(const char *szName);
/* Index of the first directory record of that name (ignoring case), or -1. */
int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int nEntries);

/* ---- Patch tables ------------------------------------------------------ */

typedef struct {
    const char *szPartName; /* partition name in the directory; NULL ends a table */
    const char *szFileName; /* image file, relative to the update directory */
    uint32_t ulStart;       /* flash address of the partition */
    uint32_t ulDataLen;     /* bytes of image data */
    uint32_t ulSize;        /* partition size */
    int32_t iBalance;       /* spare erase blocks (negative: blocks missing) */
    int32_t iDeltaBlocks;   /* blocks given (+) or taken (-) by the re-layout */
    int32_t fNeedUpdate;    /* 1: to be written, and restored after a failure */
    int32_t fRequired;      /* 1: the image must be in the package */
} PATCH_INFO;

#define UPDT_PATCH_INFO_MAX 32
#define UPDT_EMMC_PATCH_INFO_MAX 3
#define UPDT_REDBOOT_PATCH_ROWS 6
#define UPDT_BOOTDEV_PATCH_ROWS 3

/* Built-in tables, each followed by an end row. */
extern const PATCH_INFO gDefRedBootPatchInfo[UPDT_REDBOOT_PATCH_ROWS + 1];
extern const PATCH_INFO gDefBootDevPatchInfo[UPDT_BOOTDEV_PATCH_ROWS + 1];
extern PATCH_INFO gUBootPatchInfo[2];

/* Tables in force. Rows behind the count stay zero. */
extern PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_MAX];
extern int gPatchInfoCount;
extern PATCH_INFO gEmmcPatchInfo[UPDT_EMMC_PATCH_INFO_MAX];
extern int gEmmcPatchInfoCount;
/* Bytes of one erase block of the RedBoot flash. */
extern uint32_t gEraseBlockSize;

/* Fills rows 0 .. gPatchInfoCount - 1 of gPatchInfo from the directory and the
 * image files of the current directory; sets gEraseBlockSize. 0 or -1. */
int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries);
/* 1 for the partitions that never move ("vendor", "RedBoot Config",
 * "FIS Directory", ignoring case), else 0. */
int UPDTIsFixedPartition(const char *szName);
/* Moves erase blocks to the rows that lack them and shifts the partitions
 * behind. 0 or -1. */
int ErrUPDTAdjustPartitionSize(PATCH_INFO *pInfo, int nRows);

/* ---- Boot-loader image comparison ------------------------------------- */

/* Runs cksum on the file: CRC and byte count words into 16-byte buffers.
 * 0 when cksum was started, -1 when not. */
int UPDTGetCksum(const char *szFile, char *szCrc, char *szSize);
/* 1 when the image, filled up with 0xFF to the size of /dev/mtd0, differs
 * from it; 0 equal (or the comparison failed after the copy); -1 no CRC of the
 * device; a positive exit status of a failed copy. */
int UPDTIsUBootChanged(const char *const *pszFileName, const uint32_t *pulDataLen);

/* ---- Partition rewrite, backup and rollback --------------------------- */

/* Work counters of the rewrite, in bytes of work (erase 5, write 1, verify 1
 * per byte). */
extern unsigned long long gullTotalWork;
extern unsigned long long gullWorkDone;
extern unsigned long long gullEraseWorkDone;

int UPDTCopyFile(const char *szSrc, const char *szDst, long long llExpected, size_t cbChunk);
int UPDTVerifyFile(const char *szFile, const char *szDev, long long llExpected, size_t cbChunk);
int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int nEntries);
int UPDTDoPatch(const FIS_ENTRY *pEntries, int nEntries);
int UPDTRollBack(const FIS_ENTRY *pEntries, int nEntries);
/* Clears the mark of b@ckup once the run has ended well or its rollback has
 * verified (through the b@ckup the run made and holds, when it holds one).
 * 0 (also when there was none), or -1 when the mark stays. */
int UPDTClearFlashBackupMark(void);
/* When b@ckup (or the one the backup pointer names) holds the marked backup
 * of an unfinished update, checks it whole (every saved file against the
 * mark, the saved directory with the layout check of the live one, each
 * record's saved partition as large as the record says; needs gPatchInfo and
 * the device map selected), writes the saved directory partition back first when the live one
 * cannot be read or fails its check, puts every partition and directory record that differs from
 * the backup back and verifies the whole flash against it, then clears the mark. 0 (also when there
 * is no such backup), or -1 with the backup kept. */
int UPDTRecoverUnfinishedFlash(void);
/* Checks the flash image directory before anything is erased: records that
 * overlap, lie out of the order of gPatchInfo on the flash or outside the
 * flash, and a re-layout whose result would overlap a record that does not
 * move. Needs gPatchInfo filled by UPDTInitPatchInfo. 0, or -1. */
int UPDTCheckFlashLayout(const FIS_ENTRY *pEntries, int nEntries);
/* The part of that check that needs no patch table built: every record
 * inside the flash (from "RedBoot" to the end of "FIS Directory"), none
 * overlapping another, the partitions of gPatchInfo in its order on the
 * flash. szWhat names the directory in the log. 0, or -1. */
int UPDTCheckDirectoryRecords(const FIS_ENTRY *pEntries, int nEntries, const char *szWhat);

#ifdef __cplusplus
}
#endif

#endif
