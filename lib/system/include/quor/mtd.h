/* MTD flash access: device geometry, erase, lock, the flash image directory
 * and the two requests of the appliance's flash driver that move a partition
 * and rewrite one directory entry.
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
#include <sys/ioctl.h>
#include <sys/types.h>
#include <mtd/mtd-abi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One record of the flash image directory as it lies on flash, numbers in the
 * processor's byte order. The directory ends at the first record whose first
 * byte is 0xFF. */
typedef struct {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char reserved[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} FIS_ENTRY;

/* Argument of the request that rewrites one directory entry. */
typedef struct {
    char name[16]; /* at most 15 characters, the rest zero */
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} FIS_ENTRY_UPDATE;

/* Argument of the request that gives a partition a new start and size. */
typedef struct {
    uint32_t offset;
    uint32_t size;
} QUOR_MTD_PART_REGION;

#define QUOR_FIS_ENTRY_SIZE 256
#define QUOR_FIS_NAME_MAX 15

#define MEMMODIFYPARTSIZE _IOW('M', 22, QUOR_MTD_PART_REGION)
#define MEMMODIFYFISENTRY _IOW('M', 23, FIS_ENTRY_UPDATE)

/* Requests of the single-device flash driver, issued on /dev/mtd0: format for
 * a number of units (passed by value), cut into eight partitions (address of
 * eight unit counts), and read the eight partitions back (address of a 64-byte
 * buffer: size and data length in bytes per partition). */
#define QUOR_MSYS_PARTITIONS 8
#define QUOR_MSYS_UNIT_SIZE 16384
#define QUOR_MSYS_UNITS 967
#define MEMMSYSFORMAT _IOW('M', 24, uint32_t)
#define MEMMSYSPARTITION _IOW('M', 25, uint32_t)
#define MEMMSYSGETPARTITION _IOR('M', 26, uint32_t)
#if defined(__powerpc__) && defined(__cplusplus)
static_assert(MEMMSYSFORMAT == 0x80044d18u && MEMMSYSPARTITION == 0x80044d19u &&
                  MEMMSYSGETPARTITION == 0x40044d1au,
              "the appliance's encoding of the single-device requests");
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

#ifdef __cplusplus
}
#endif

#endif
