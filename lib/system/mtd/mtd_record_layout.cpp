// The records this program shares with the flash driver and with the flash
// itself, checked at compile time on every processor it is built for: a
// field that moves (a wider long, other padding) fails the build instead of
// writing a directory entry or a request the kernel reads differently.
#include <cstddef>

#include "quor/mtd.h"

// One record of the flash image directory, as it lies on flash.
static_assert(sizeof(FIS_ENTRY) == QUOR_FIS_ENTRY_SIZE && QUOR_FIS_ENTRY_SIZE == 256);
static_assert(offsetof(FIS_ENTRY, name) == 0 && sizeof(FIS_ENTRY::name) == 16);
static_assert(offsetof(FIS_ENTRY, flash_base) == 16);
static_assert(offsetof(FIS_ENTRY, mem_base) == 20);
static_assert(offsetof(FIS_ENTRY, size) == 24);
static_assert(offsetof(FIS_ENTRY, entry_point) == 28);
static_assert(offsetof(FIS_ENTRY, data_length) == 32);
static_assert(offsetof(FIS_ENTRY, reserved) == 36 && sizeof(FIS_ENTRY::reserved) == 212);
static_assert(offsetof(FIS_ENTRY, desc_cksum) == 248);
static_assert(offsetof(FIS_ENTRY, file_cksum) == 252);

// The argument of the request that rewrites one directory entry.
static_assert(sizeof(FIS_ENTRY_UPDATE) == 28);
static_assert(offsetof(FIS_ENTRY_UPDATE, name) == 0 && sizeof(FIS_ENTRY_UPDATE::name) == 16);
static_assert(offsetof(FIS_ENTRY_UPDATE, flash_base) == 16);
static_assert(offsetof(FIS_ENTRY_UPDATE, size) == 20);
static_assert(offsetof(FIS_ENTRY_UPDATE, data_length) == 24);

// The argument of the request that moves or resizes a partition.
static_assert(sizeof(QUOR_MTD_PART_REGION) == 8);
static_assert(offsetof(QUOR_MTD_PART_REGION, offset) == 0);
static_assert(offsetof(QUOR_MTD_PART_REGION, size) == 4);

// The kernel's own records, of which this program reads size and erasesize.
static_assert(sizeof(struct mtd_info_user) == 32);
static_assert(offsetof(struct mtd_info_user, type) == 0);
static_assert(offsetof(struct mtd_info_user, flags) == 4);
static_assert(offsetof(struct mtd_info_user, size) == 8);
static_assert(offsetof(struct mtd_info_user, erasesize) == 12);
static_assert(offsetof(struct mtd_info_user, writesize) == 16);
static_assert(offsetof(struct mtd_info_user, oobsize) == 20);
static_assert(sizeof(struct erase_info_user) == 8);
static_assert(offsetof(struct erase_info_user, start) == 0);
static_assert(offsetof(struct erase_info_user, length) == 4);

// The requests carry their argument's size in their number, on every
// processor; on the appliance's own they are these exact values.
static_assert(_IOC_TYPE(MEMMODIFYPARTSIZE) == 'M' && _IOC_NR(MEMMODIFYPARTSIZE) == 22 &&
              _IOC_DIR(MEMMODIFYPARTSIZE) == _IOC_WRITE && _IOC_SIZE(MEMMODIFYPARTSIZE) == 8);
static_assert(_IOC_TYPE(MEMMODIFYFISENTRY) == 'M' && _IOC_NR(MEMMODIFYFISENTRY) == 23 &&
              _IOC_DIR(MEMMODIFYFISENTRY) == _IOC_WRITE && _IOC_SIZE(MEMMODIFYFISENTRY) == 28);
#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(MEMGETINFO == 0x40204D01 && MEMERASE == 0x80084D02 && MEMLOCK == 0x80084D05 &&
              MEMUNLOCK == 0x80084D06);
static_assert(MEMMODIFYPARTSIZE == 0x80084D16 && MEMMODIFYFISENTRY == 0x801C4D17);
#endif
