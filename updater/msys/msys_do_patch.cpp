// Writing the update's images to the single-device flash, re-partitioning it
// first when an image does not fit its partition.
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/update_dir.hpp"
#include "msys/msys.h"
#include "msys/msys_internal.hpp"
#include "qlibc/log.h"
#include "common/progress.h"
#include "common/updater.h"

namespace {

bool IsFile(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ImagePath(const PATCH_INFO &row) {
    return updt::UpdateDirPath(row.szFileName);
}

// With -g every row can be written after the re-partition from its image;
// nothing is formatted when one of them cannot be. (Without -g the rows
// without an image take their raw backup, proven before.)
bool EverySourceThere() {
    if (!gblGroupUpdate)
        return true;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        const std::string image = ImagePath(gPatchInfo[k]);
        if (image.empty() || !IsFile(image)) {
            // Logged under the name of the step that refuses the update.
            QLOG_AT(LOG_ERR, "UPDTMSysDoPatch", __LINE__, "failed to update. [%s] does not exist",
                    image.c_str());
            return false;
        }
    }
    return true;
}

// The rows whose raw backup the write takes (rows to write that the update
// brings no image for).
std::vector<int> RowsFromBackup(bool blAll) {
    std::vector<int> rows;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        const std::string image = ImagePath(gPatchInfo[k]);
        if ((blAll || gPatchInfo[k].fNeedUpdate == 1) && (image.empty() || !IsFile(image)))
            rows.push_back(k);
    }
    return rows;
}

} // namespace

extern "C" int UPDTMSysDoPatch(const FIS_ENTRY *pEntries, int nEntries, int *pblFlag) {
    if (pEntries == nullptr || nEntries < 1 || pblFlag == nullptr || gPatchInfoCount > nEntries) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    if (gPatchInfoCount == 0)
        return 0;
    // The raw backups the write takes, held from their check to their write.
    updt::msys::HeldBackups held;
    bool blNeedResize = false;
    for (int k = 0; k < gPatchInfoCount; ++k)
        blNeedResize = blNeedResize || gPatchInfo[k].iBalance < 0;
    if (blNeedResize) {
        QLOG_FN(LOG_ERR, "NEED RE-PARTITION!!");
        if (gPatchInfoCount != QUOR_MSYS_PARTITIONS || !EverySourceThere() ||
            !updt::msys::BackupsProven(pEntries, RowsFromBackup(true), __func__, held))
            return -1;
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
            QLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
        std::uint32_t units[QUOR_MSYS_PARTITIONS];
        for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
            units[k] = updt::msys::UnitsFor(gPatchInfo[k].ulSize);
        // A partition that shrinks and gets its raw backup back keeps only
        // what fits: nothing is formatted unless the bytes cut off are
        // erased.
        for (const auto &[k, backup] : held.rows) {
            if (!updt::msys::ErasedFrom(backup, std::uint64_t{units[k]} * QUOR_MSYS_UNIT_SIZE)) {
                QLOG_FN(LOG_ERR, "fail to resize");
                return -1;
            }
        }
        if (UPDTMSysFormat(units, QUOR_MSYS_PARTITIONS) != 0) {
            QLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
        // Re-partitioning leaves no partition's content in place.
        *pblFlag = 1;
    }
    const bool blAll = *pblFlag == 1;
    if (!blNeedResize &&
        !updt::msys::BackupsProven(pEntries, RowsFromBackup(blAll), __func__, held))
        return -1;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        const PATCH_INFO &row = gPatchInfo[k];
        const int iPercent = 65 + 5 * k;
        if (!blAll && row.fNeedUpdate != 1) {
            QLOG_NAMED(LOG_ERR, __func__, "skip updating [%s]", row.szPartName);
            continue;
        }
        // A partition that the update does not bring gets its raw backup back,
        // cut to the partition's size when re-partitioning made it smaller.
        const std::uint32_t ulUnits = updt::msys::UnitsFor(row.ulSize);
        updt::msys::Source image{ImagePath(row), {}, {}, -1};
        const bool blBackup = image.path.empty() || !IsFile(image.path);
        const updt::msys::Source *src = &image;
        if (blBackup) {
            auto it = held.rows.find(k);
            if (it == held.rows.end()) {
                QLOG_FN(LOG_ERR, "failed to update. [%s] does not exist", image.path.c_str());
                return -1;
            }
            src = &it->second;
        }
        char szCmd[256];
        unsigned long long ullBytes = 0;
        if (!updt::msys::WriteCommand(*src, k, ulUnits, blBackup, szCmd, sizeof szCmd, ullBytes))
            return -1;
        if (blBackup)
            QLOG_TEXT(LOG_ERR, "szCmd=[%s] in [%s]", szCmd, held.dir->Path().c_str());
        else
            QLOG_TEXT(LOG_ERR, "szCmd=[%s]", szCmd);
        if (!updt::msys::RunAndVerify(szCmd, *src, k, ullBytes))
            return -1;
        UPDTSetProgress(UPDT_STAGE_PATCH, iPercent);
        QLOG_NAMED(LOG_ERR, __func__, "Finish updating [%s]", row.szPartName);
    }
    return 0;
}
