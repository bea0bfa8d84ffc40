/* The single-device flash: one MTD device, /dev/mtd0, whose driver cuts it
 * into eight partitions (/dev/mtd0 .. /dev/mtd7). Row k of the patch table
 * describes partition k. No step of the update run uses it. */
#ifndef UPDATER_FLASH_MSYS_H
#define UPDATER_FLASH_MSYS_H

#include "flash/flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_MSYS_DEVICE "/dev/mtd0"

/* Reads the eight partitions into records (name of patch-table row k, flash
 * base, size, data length). 8, or -1. */
int UPDTMSysGetPartitionInfo(FIS_ENTRY *pEntries);
/* Fills the patch table from the images of the current directory and the
 * records. 0, or -1 (also when the images need more than the device holds). */
int UPDTMSysInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries);
/* Formats the device and cuts it into eight partitions of these unit counts
 * (nUnits must be 8). 0, or -1. */
int UPDTMSysFormat(const uint32_t *pulUnits, int nUnits);
/* Writes the images (re-partitioning first when one does not fit). *pblFlag:
 * in, 1 writes every row; out, 1 when the device was re-partitioned. 0, or -1. */
int UPDTMSysDoPatch(const FIS_ENTRY *pEntries, int nEntries, int *pblFlag);
/* Puts the raw backups back, re-partitioning to the old records first when
 * blFlag is 1. 0, or -1. */
int UPDTMSysRollBack(const FIS_ENTRY *pEntries, int nEntries, int blFlag);

#ifdef __cplusplus
}
#endif

#endif
