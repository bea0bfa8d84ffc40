#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "run/updater.h"

const PATCH_INFO gDefRedBootPatchInfo[UPDT_REDBOOT_PATCH_ROWS + 1] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0},
};

const PATCH_INFO gDefBootDevPatchInfo[UPDT_BOOTDEV_PATCH_ROWS + 1] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0},
};

PATCH_INFO gUBootPatchInfo[2] = {
    {"u-boot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0},
};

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
