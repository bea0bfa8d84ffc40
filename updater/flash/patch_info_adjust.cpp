// Moves erase blocks between flash partitions when a new image does not fit its partition.
#include <cstdint>
#include <strings.h>

#include "flash/flash.h"
#include "qlibc/log.h"

extern "C" int UPDTIsFixedPartition(const char *szName) {
    if (szName == nullptr)
        return 0;
    return (::strcasecmp(szName, "vendor") == 0 || ::strcasecmp(szName, "RedBoot Config") == 0 ||
            ::strcasecmp(szName, "FIS Directory") == 0)
               ? 1
               : 0;
}

namespace {

bool CanDonate(const PATCH_INFO &row) {
    return !UPDTIsFixedPartition(row.szPartName) &&
           !(row.szFileName != nullptr && ::strcasecmp(row.szFileName, "RedBoot.msys") == 0);
}

} // namespace

extern "C" int ErrUPDTAdjustPartitionSize(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows <= 0 || gEraseBlockSize == 0) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // First pass: one erase block at a time from the movable partition with
    // the most spare blocks; ties go to the lower row, row 0 first.
    for (int i = 0; i < nRows; ++i) {
        while (pInfo[i].iBalance < 0) {
            int iDonor = 0;
            std::int32_t iBest = pInfo[0].iBalance;
            for (int j = 0; j < nRows; ++j) {
                if (j == i || !CanDonate(pInfo[j]))
                    continue;
                if (pInfo[j].iBalance > iBest) {
                    iDonor = j;
                    iBest = pInfo[j].iBalance;
                }
            }
            if (pInfo[iDonor].iBalance <= 0) {
                QLOG_FN(LOG_ERR, "negative balance");
                return -1;
            }
            --pInfo[iDonor].iBalance;
            --pInfo[iDonor].iDeltaBlocks;
            ++pInfo[i].iBalance;
            ++pInfo[i].iDeltaBlocks;
        }
    }
    // Second pass: resize the rows that got or gave blocks and shift the
    // movable rows behind them. Fixed partitions never move.
    const std::int64_t llBlock = gEraseBlockSize;
    std::int64_t llShift = 0;
    for (int i = 0; i < UPDT_PATCH_INFO_MAX && pInfo[i].szPartName != nullptr; ++i) {
        PATCH_INFO &row = pInfo[i];
        if (UPDTIsFixedPartition(row.szPartName) || (llShift == 0 && row.iDeltaBlocks == 0))
            continue;
        std::int64_t llStart = std::int64_t{row.ulStart} + llShift * llBlock;
        std::int64_t llSize = std::int64_t{row.ulSize} + std::int64_t{row.iDeltaBlocks} * llBlock;
        if (llStart < 0 || llSize <= 0 || llStart + llSize > (std::int64_t{1} << 32)) {
            QLOG_FN(LOG_ERR, "partition [%s] does not fit the flash", row.szPartName);
            return -1;
        }
        row.ulStart = static_cast<std::uint32_t>(llStart);
        row.ulSize = static_cast<std::uint32_t>(llSize);
        row.fNeedUpdate = 1;
        llShift += row.iDeltaBlocks;
    }
    return 0;
}
