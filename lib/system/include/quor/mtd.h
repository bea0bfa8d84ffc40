/* MTD flash access: device geometry, erase, lock, the flash image directory
 * and the two requests of the appliance's flash driver that move a partition
 * and rewrite one directory entry.
 *
 * The records and request numbers are those of abi/mtd.h.
 *
 * Every device function opens the device, issues its request(s) and closes it
 * again; they return 0 on success and -1 on failure, log to the system log and
 * record nothing in the error state.
 *
 * On a machine without MTD devices a device may be a regular file with a state
 * file "mtd.sim" beside it: the requests are then emulated (see
 * docs/flash-stand-in.md). A regular file without that state file is handed to
 * the kernel like any other device, and fails there. */
#ifndef QUOR_MTD_H
#define QUOR_MTD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "abi/mtd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-fills the buffer over cbInfo bytes (at least 32), then reads the
 * device's geometry into it. */
int QUORMTDGetDeviceInfo(const char *szDev, struct mtd_info_user *pInfo, int cbInfo);
/* Erases the whole device. */
int QUORMTDErasePartition(const char *szDev);
/* Erases [ulStart, ulStart + ulLength), which must lie inside the device. */
int QUORMTDErasePartitionRange(const char *szDev, uint32_t ulStart, uint32_t ulLength);
/* iMode 1 locks the whole device against writing, any other value unlocks it. */
int QUORMTDILock(const char *szDev, int iMode);
int QUORMTDUnlock(const char *szDev);
/* Gives the device's partition the flash range [ulOffset, ulOffset + ulSize). */
int QUORMTDModifyPartitionSize(const char *szDev, uint32_t ulOffset, uint32_t ulSize);
/* Rewrites the directory entry whose name matches pEntry->name. */
int QUORMTDModifyFISEntry(const char *szDev, FIS_ENTRY_UPDATE *pEntry);
/* Reads the flash image directory. Count mode (pBuf NULL, cbBuf 0) or copy
 * mode (pBuf not NULL, cbBuf > 0). Returns the number of records before the
 * end record and stores records x 256 in *pcbUsed; -1 on failure. */
int QUORMTDGetPartitionInfo(const char *szDev, FIS_ENTRY *pBuf, int cbBuf, int *pcbUsed);

/* Reads or writes an open device as read(2) and write(2) do. Byte I/O on a
 * device goes through these so that an emulated device behaves like flash
 * (writes can only clear bits). */
ssize_t QUORMTDRead(int fd, const char *szDev, void *pBuf, size_t cbCount);
ssize_t QUORMTDWrite(int fd, const char *szDev, const void *pBuf, size_t cbCount);

/* The single-device driver's requests on the open device szDev: format for
 * ulUnits units; cut into eight partitions of pulUnits[0..7] units; read the
 * eight partitions back as size and data length in bytes (pulPairs[16]).
 * They log nothing: 0, or -1 with errno set, as ioctl(2) answers. */
int QUORMTDMSysFormat(int fd, const char *szDev, uint32_t ulUnits);
int QUORMTDMSysPartition(int fd, const char *szDev, const uint32_t *pulUnits);
int QUORMTDMSysGetPartition(int fd, const char *szDev, uint32_t *pulPairs);

#ifdef __cplusplus
}
#endif

#endif
