// Rewrites the flash partitions of the patch table: erase, write and verify, up to three attempts
// each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "common/progress.h"
#include "common/update_dir.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "common/updater.h"

namespace {

constexpr const char kSource[] = "updater";
// The steps of one attempt are logged as the rewrite's own.
constexpr const char kFunc[] = "UPDTDoPatch";
// An erase block larger than this step is refused in TryOnce. Each partition is erased in steps of
// this size first, then its remainder one erase block at a time.
constexpr std::uint32_t kEraseStep = 524288; // bytes erased per progress step
// Each erased byte counts five units of work against gullTotalWork. Each image byte counts two:
// one when it is written and one when it is read back.
constexpr unsigned long long kEraseWeight = 5;
constexpr int kAttempts = 3;
constexpr std::size_t kVerifyChunk = 8192; // the least read back at a time

// Maps the work done onto 60 to 100. For example, with gullTotalWork 1000 and gullWorkDone 500 the
// stage shows 80. The cap at 1000 bounds a count that grows past the total.
void ShowProgress() {
    // Without any work to do the division is not made; the rewrite fails
    // anyway since an empty image cannot be copied.
    unsigned long long pct = 60;
    if (gullTotalWork != 0)
        pct = 60 + 40 * gullWorkDone / gullTotalWork;
    UPDTSetProgress(UPDT_STAGE_PATCH, static_cast<int>(pct > 1000 ? 1000 : pct));
}

// An attempt that ends failed is made again, up to kAttempts times; fatal ends the attempts at
// once.
enum class Attempt { ok, failed, fatal };

// One attempt at one partition: unlock, erase in steps, write, verify.
Attempt TryOnce(const PATCH_INFO &row, const char *szDev, int iAttempt,
                unsigned long long ullWrittenBefore) {
    // Work is set back to what finished erases and earlier partitions account for, so a retried
    // attempt does not count a failed write again. Each byte of an earlier partition counts twice:
    // once copied and once verified.
    gullWorkDone = gullEraseWorkDone + 2 * ullWrittenBefore;
    ShowProgress();
    if (QUORMTDUnlock(szDev) != 0) {
        QLOG_NAMED(LOG_ERR, kFunc, "unlock [%s] fail", szDev);
        return Attempt::failed;
    }
    QLOG_SRC_FN(LOG_ERR, kSource, kFunc, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDev,
                static_cast<ssize_t>(iAttempt), kAttempts);
    mtd_info_user info{};
    if (QUORMTDGetDeviceInfo(szDev, &info, sizeof info) != 0) {
        QLOG_TEXT(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDev);
        return Attempt::fatal;
    }
    if (info.erasesize > kEraseStep || info.erasesize == 0) {
        QLOG_SRC_FN(LOG_ERR, kSource, kFunc,
                    "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::fatal;
    }
    // For example, size 1310720 with erasesize 65536 gives two 524288-byte steps and a 262144-byte
    // tail, erased as four blocks. A tail that is not a whole number of erase blocks ends the
    // attempt.
    const std::uint32_t nSteps = info.size / kEraseStep;
    const std::uint32_t ulTail = info.size % kEraseStep;
    if (ulTail % info.erasesize != 0) {
        QLOG_NAMED(LOG_ERR, kFunc, "QUORMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return Attempt::failed;
    }
    std::uint64_t ullOffset = 0;
    // A failing range is only logged: the offset and the work still advance, so the length check
    // after the loops still passes.
    auto eraseOne = [&](std::uint32_t ulLength) {
        if (QUORMTDErasePartitionRange(szDev, static_cast<std::uint32_t>(ullOffset), ulLength) != 0)
            QLOG_NAMED(LOG_ERR, kFunc, "QUORMTDErasePartitionRange() %d - %d fail",
                       static_cast<int>(ullOffset), static_cast<int>(ullOffset + ulLength));
        ullOffset += ulLength;
        gullWorkDone += kEraseWeight * ulLength;
        ShowProgress();
    };
    for (std::uint32_t i = 0; i < nSteps; ++i)
        eraseOne(kEraseStep);
    for (std::uint32_t i = 0; i < ulTail / info.erasesize; ++i)
        eraseOne(info.erasesize);
    if (ullOffset != info.size) {
        QLOG_NAMED(LOG_ERR, kFunc, "QUORMTDErasePartition() fail");
        return Attempt::failed;
    }
    // Kept apart from gullWorkDone, so the next attempt or partition starts from the erases
    // already finished.
    gullEraseWorkDone += kEraseWeight * ullOffset;

    char szImage[256];
    if (row.szFileName == nullptr ||
        !updt::UpdateDirFile(szImage, sizeof szImage, row.szFileName)) {
        QLOG_SRC_FN(LOG_ERR, kSource, kFunc, "image path of [%s] does not fit", row.szPartName);
        return Attempt::failed;
    }
    QLOG_SRC_FN(LOG_ERR, kSource, kFunc, "Try to Write MTD Partition(%s), [%zd/%d]...", szDev,
                static_cast<ssize_t>(iAttempt), kAttempts);
    if (UPDTCopyFile(szImage, szDev, row.ulDataLen, 16384) != 0)
        return Attempt::failed;
    QLOG_SRC_FN(LOG_ERR, kSource, kFunc, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDev,
                static_cast<ssize_t>(iAttempt), kAttempts);
    // Read back an erase block at a time (8 KiB at least): what was written
    // is compared byte for byte all the same, in far fewer device reads.
    const std::size_t cbVerify = std::max<std::size_t>(kVerifyChunk, info.erasesize);
    if (UPDTVerifyFile(szImage, szDev, row.ulDataLen, cbVerify) != 0)
        return Attempt::failed;
    return Attempt::ok;
}

} // namespace

extern "C" int UPDTDoPatch(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // One row with a negative balance is enough: the whole table is adjusted once, and the search
    // stops.
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].iBalance < 0) {
            QLOG_FN(LOG_ERR, "NEED RESIZE THE PARTITION");
            if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) == -1) {
                QLOG_FN(LOG_ERR, "fail to resize");
                return -1;
            }
            break;
        }
    }

    unsigned long long ullSum = 0;
    for (int i = 0; i < gPatchInfoCount; ++i)
        if (gPatchInfo[i].fNeedUpdate == 1)
            ullSum += gPatchInfo[i].ulDataLen;
    // The image bytes are added to the work counted before, and the sum is scaled as a whole.
    gullTotalWork += ullSum;
    gullTotalWork = static_cast<unsigned long long>(static_cast<double>(gullTotalWork) * 7.7);

    unsigned long long ullWrittenBefore = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (row.fNeedUpdate == 0) {
            QLOG_NAMED(LOG_ERR, __func__, "skip updating [%s]", row.szPartName);
            continue;
        }
        const char *szDev = SzUPDTGetDeviceByName(row.szPartName);
        if (szDev == nullptr) {
            QLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        // From here on the partition may differ from its backup.
        updt::gblRowTouched[i] = true;
        // gblRowTouched is set before the place is requested, so a failure from here on leaves
        // this row to the rollback.
        if (QUORMTDModifyPartitionSize(szDev, row.ulStart, row.ulSize) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "QUORMTDModifyPartitionSize() fail");
            return -1;
        }
        int iAttempt = 0;
        Attempt outcome = Attempt::failed;
        // The loop breaks on ok and on fatal. After three failures iAttempt is 3 for the log; a
        // fatal first attempt logs 0.
        for (; iAttempt < kAttempts; ++iAttempt) {
            outcome = TryOnce(row, szDev, iAttempt, ullWrittenBefore);
            if (outcome != Attempt::failed)
                break;
        }
        if (outcome != Attempt::ok) {
            QLOG_SRC_FN(LOG_ERR, kSource, kFunc, "Try to Update [%s] %zd counts failed ...", szDev,
                        static_cast<ssize_t>(iAttempt));
            return -1;
        }
        // The directory entry is rewritten only after the partition verifies, with the row's
        // start, size and data length.
        if (!updt::SetFisEntry(row.szPartName, row.ulStart, row.ulSize, row.ulDataLen, __func__))
            return -1;
        QLOG_NAMED(LOG_ERR, __func__, "Finish updating [%s]", row.szPartName);
        // Only finished rows add their length, so the next row's progress starts past them.
        ullWrittenBefore += row.ulDataLen;
    }
    return 0;
}
