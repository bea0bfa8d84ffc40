/* Where the installed system lives on the disk. */
#ifndef QUOR_DISK_H
#define QUOR_DISK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the block device of the system partition ("/dev/md0" on RAID
 * platforms, else "/dev/sda1"), cut to the buffer size. 0, or -1 for a NULL
 * buffer or a size of 0. */
int QUORDiskSysDevicePathGet(char *szDevPath, size_t cbDevPath);

/* Start sector, type id and size in sectors of partition iPart (1 or more)
 * of the disk ("/dev/sda" or "sda"), from the partition-table tool. Returns
 * the size, or -1; the outputs are written only on success. */
int64_t RCPartitionConfigs(int iPart, const char *szDisk, uint64_t *pullStart, uint32_t *puiType);

#ifdef __cplusplus
}
#endif

#endif
