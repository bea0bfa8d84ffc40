/* Records and request numbers of the appliance's flash drivers, as the
 * kernel takes them: the flash image directory, the two requests that move a
 * partition and rewrite one directory entry, and the single-device driver's
 * requests. Shared by the flash access code and the flash stand-in. */
#ifndef ABI_MTD_H
#define ABI_MTD_H

#include <stdint.h>
#include <sys/ioctl.h>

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

#ifdef __cplusplus
}
#endif

#endif
