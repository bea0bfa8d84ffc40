// Putting the raw backups of the single-device flash back after a failed
// update, re-partitioning to the old layout first when the update had changed
// it.
#include <cstdint>
#include <string>
#include <vector>

#include "msys/msys.h"
#include "msys/msys_internal.hpp"
#include "qlibc/log.h"
#include "common/progress.h"
#include "common/updater.h"

extern "C" int UPDTMSysRollBack(const FIS_ENTRY *pEntries, int nEntries, int blFlag) {
    if (pEntries == nullptr || nEntries < 1 || gPatchInfoCount > nEntries) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // Every backup is there, whole and as its mark records it, before
    // anything is formatted or written, and is written as it was proven.
    std::vector<int> rows;
    for (int k = 0; k < gPatchInfoCount; ++k)
        rows.push_back(k);
    updt::msys::HeldBackups held;
    if (!updt::msys::BackupsProven(pEntries, rows, __func__, held))
        return -1;
    if (blFlag == 1) {
        if (nEntries < QUOR_MSYS_PARTITIONS) {
            QLOG_FN(LOG_ERR, "parameter error ");
            return -1;
        }
        std::uint32_t units[QUOR_MSYS_PARTITIONS];
        for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
            units[k] = updt::msys::UnitsFor(pEntries[k].size);
        if (UPDTMSysFormat(units, QUOR_MSYS_PARTITIONS) != 0) {
            QLOG_FN(LOG_ERR, "fail to resize");
            return -1;
        }
    }
    for (int k = 0; k < gPatchInfoCount; ++k) {
        const updt::msys::Source &image = held.rows.at(k);
        char szCmd[256];
        unsigned long long ullBytes = 0;
        if (!updt::msys::WriteCommand(image, k, updt::msys::UnitsFor(pEntries[k].size), false,
                                      szCmd, sizeof szCmd, ullBytes))
            return -1;
        QLOG_FN(LOG_ERR, "command=[%s] in [%s]", szCmd, held.dir->Path().c_str());
        if (!updt::msys::RunAndVerify(szCmd, image, k, ullBytes))
            return -1;
        UPDTSetProgress(UPDT_STAGE_PATCH, 65 + 5 * k);
        QLOG_NAMED(LOG_ERR, __func__, "Finish updating [%s]", gPatchInfo[k].szPartName);
    }
    return 0;
}
