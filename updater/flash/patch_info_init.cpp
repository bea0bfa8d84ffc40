// Fills the patch table from the flash image directory and the package's images.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/log.h"

namespace {

// The package file name that marks the boot loader row; that row is written only when
// UPDTIsUBootChanged reports a change.
constexpr const char kBootLoaderImage[] = "RedBoot.msys";

// Rounds up to whole erase blocks: 0x30001 bytes with 0x10000 blocks gives (0x30001 + 0xFFFF) /
// 0x10000 = 4.
std::int64_t BlocksFor(std::uint64_t ullBytes, std::uint32_t ulBlock) {
    return static_cast<std::int64_t>((ullBytes + ulBlock - 1) / ulBlock);
}

// Whole blocks the partition holds minus the blocks it needs, clamped at INT32_MIN; a partition of
// 0x40000 bytes with 0x10000 blocks needing 5 gets 4 - 5 = -1, a shortfall that
// ErrUPDTAdjustPartitionSize covers from donors.
std::int32_t Balance(std::uint32_t ulSize, std::int64_t llNeeded, std::uint32_t ulBlock) {
    std::int64_t v = static_cast<std::int64_t>(ulSize / ulBlock) - llNeeded;
    return v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
}

} // namespace

extern "C" int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const char *szDirDev = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info{};
    if (szDirDev == nullptr || QUORMTDGetDeviceInfo(szDirDev, &info, sizeof info) != 0) {
        QLOG_FN(LOG_ERR, "fail to get device info");
        return -1;
    }
    // The global erase block size is set here; ErrUPDTAdjustPartitionSize and UPDTCheckFlashLayout
    // refuse to run while it is 0.
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        QLOG_FN(LOG_ERR, "gEraseBlockSize == 0");
        return -1;
    }
    const std::uint32_t ulBlock = gEraseBlockSize;

    std::uint32_t ulDirStart = 0, ulDirSize = 0, ulBootStart = 0;
    // Names match case-insensitively and a later duplicate overrides an earlier one; a name that
    // is absent leaves its value at 0.
    for (int i = 0; i < nEntries; ++i) {
        auto name = updt::FisName(pEntries[i]);
        if (::strcasecmp(name.data(), "FIS Directory") == 0) {
            ulDirStart = pEntries[i].flash_base;
            ulDirSize = pEntries[i].size;
        } else if (::strcasecmp(name.data(), "RedBoot") == 0) {
            ulBootStart = pEntries[i].flash_base;
        }
    }
    // A missing directory leaves its start at 0, so this one test rejects it as well as a
    // directory that does not lie above the boot loader.
    if (!(ulDirStart > ulBootStart && ulDirSize != 0)) {
        QLOG_FN(LOG_ERR, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                static_cast<unsigned long>(ulDirStart), static_cast<unsigned long>(ulBootStart),
                static_cast<unsigned long>(ulDirSize));
        QLOG_FN(LOG_ERR, "flashsize == 0");
        return -1;
    }
    // The flash spans from the boot loader to the end of the directory; the
    // sum is taken in 64 bits so that a directory at the top of the address
    // space does not wrap around.
    std::uint64_t ullFlashSize = std::uint64_t{ulDirStart} + ulDirSize - ulBootStart;
    if (ullFlashSize == 0) {
        QLOG_FN(LOG_ERR, "flashsize == 0");
        return -1;
    }
    QLOG_TEXT(LOG_ERR, "flashsize = 0x%08" PRIX64 ", eraseblock = 0x%08X", ullFlashSize, ulBlock);

    std::int64_t llTotal = 0;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        PATCH_INFO &row = gPatchInfo[k];
        int idx = GetIdxByName(row.szPartName, pEntries, nEntries);
        if (idx < 0) {
            QLOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", k,
                    row.szPartName ? row.szPartName : "");
            return -1;
        }
        const FIS_ENTRY &rec = pEntries[idx];
        bool blWrite = false;
        std::int64_t llNeeded = 0;
        struct stat st;
        // A row without a readable file is not rewritten and is only logged, not failed.
        if (row.szFileName == nullptr || ::stat(row.szFileName, &st) != 0) {
            QLOG_FN(LOG_ERR, "file [%s] not included in the patch package ",
                    row.szFileName ? row.szFileName : "");
        } else {
            row.ulDataLen = static_cast<std::uint32_t>(st.st_size);
            if (std::strcmp(row.szFileName, kBootLoaderImage) == 0 &&
                UPDTIsUBootChanged(&row.szFileName, &row.ulDataLen) <= 0) {
                QLOG_TEXT(LOG_ERR, "Skipping %s due to the checksum matches", row.szFileName);
            } else {
                blWrite = true;
                llNeeded = BlocksFor(static_cast<std::uint64_t>(st.st_size), ulBlock);
            }
        }
        // Every row starts from its current place with no moved blocks, since the adjustment
        // counts iDeltaBlocks up and down from here.
        row.ulStart = rec.flash_base;
        row.ulSize = rec.size;
        row.iDeltaBlocks = 0;
        if (blWrite) {
            row.iBalance = Balance(rec.size, llNeeded, ulBlock);
            row.fNeedUpdate = 1;
        } else {
            row.ulDataLen = rec.data_length;
            // A row that is kept is balanced against its recorded data length, so blocks it does
            // not use can still be given to other partitions.
            row.iBalance = Balance(rec.size, BlocksFor(rec.data_length, ulBlock), ulBlock);
            row.fNeedUpdate = 0;
        }
        QLOG_TEXT(LOG_ERR,
                  "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%u] datalen=[0x%08lX] "
                  "nblock[%" PRId64 "] balance[%d] fneedupdate[%d]",
                  row.szPartName, row.szFileName ? row.szFileName : "", row.ulStart, row.ulSize,
                  static_cast<unsigned long>(row.ulDataLen), llNeeded, row.iBalance,
                  row.fNeedUpdate);
        // Only rows being written add blocks, because llNeeded stays 0 for the others.
        llTotal += llNeeded;
    }
    // The needed blocks must fit the whole blocks of the span; 0x1000000 bytes with 0x10000 blocks
    // allows 256.
    if (static_cast<std::uint64_t>(llTotal) > ullFlashSize / ulBlock) {
        QLOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %" PRId64 ")", llTotal);
        return -1;
    }
    return 0;
}
