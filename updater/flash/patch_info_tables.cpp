// The built-in patch tables and the choice of the tables in force for the platform.
#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "common/updater.h"

// The built-in tables name each partition and its image file, and whether the
// package must hold that image; the other fields are worked out for each run.
// An empty row ends each table. (g++ 12 takes the fields a designated
// initializer leaves out for forgotten ones; they are zero on purpose.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const PATCH_INFO gDefRedBootPatchInfo[UPDT_REDBOOT_PATCH_ROWS + 1] = {
    {.szPartName = "RedBoot", .szFileName = "RedBoot.msys", .fRequired = 1},
    {.szPartName = "zImage", .szFileName = "zImage", .fRequired = 1},
    {.szPartName = "rd.gz", .szFileName = "rd.bin", .fRequired = 1},
    {.szPartName = "vendor", .szFileName = "vendor", .fRequired = 1},
    {.szPartName = "RedBoot Config", .szFileName = "RedBoot Config", .fRequired = 1},
    {.szPartName = "FIS Directory", .szFileName = "FIS Directory", .fRequired = 1},
    {},
};

const PATCH_INFO gDefBootDevPatchInfo[UPDT_BOOTDEV_PATCH_ROWS + 1] = {
    {.szPartName = "zImage", .szFileName = "zImage", .fRequired = 1},
    {.szPartName = "rd.gz", .szFileName = "rd.bin", .fRequired = 1},
    {.szPartName = "vendor", .szFileName = "vendor"},
    {},
};

PATCH_INFO gUBootPatchInfo[2] = {
    {.szPartName = "u-boot", .szFileName = "RedBoot.msys", .fRequired = 1},
    {},
};
#pragma GCC diagnostic pop

PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_MAX];
int gPatchInfoCount;
PATCH_INFO gEmmcPatchInfo[UPDT_EMMC_PATCH_INFO_MAX];
int gEmmcPatchInfoCount;
uint32_t gEraseBlockSize;

namespace {

void CopyRows(PATCH_INFO *pDst, int nRoom, const PATCH_INFO *pSrc, int nRows) {
    for (int i = 0; i < nRoom; ++i)
        pDst[i] = (i < nRows) ? pSrc[i] : PATCH_INFO{};
}

} // namespace

extern "C" void UPDTSelectPatchTables(int blUsbBoot) {
    if (blUsbBoot) {
        CopyRows(gPatchInfo, UPDT_PATCH_INFO_MAX, gDefBootDevPatchInfo, UPDT_BOOTDEV_PATCH_ROWS);
        gPatchInfoCount = UPDT_BOOTDEV_PATCH_ROWS;
        QLOG_ERR("The QuorBoot partitions exist.");
        return;
    }
    if (gblEmmcBoot) {
        CopyRows(gEmmcPatchInfo, UPDT_EMMC_PATCH_INFO_MAX, gDefBootDevPatchInfo,
                 UPDT_BOOTDEV_PATCH_ROWS);
        gEmmcPatchInfoCount = UPDT_BOOTDEV_PATCH_ROWS;
        QLOG_ERR("The Emmc exist.");
    }
    qlibc::copy_cut(gszDevMtdPartition, sizeof gszDevMtdPartition, "/dev/mtd5");
    CopyRows(gPatchInfo, UPDT_PATCH_INFO_MAX, gDefRedBootPatchInfo, UPDT_REDBOOT_PATCH_ROWS);
    gPatchInfoCount = UPDT_REDBOOT_PATCH_ROWS;
    for (int i = 0; i < UPDT_PART_DEV_MAP_ROWS; ++i)
        gPartDevMap[i] = gDefPartDevMap[i];
    QLOG_ERR("This is varlo, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}
