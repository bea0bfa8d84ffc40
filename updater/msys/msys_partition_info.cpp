// The single-device flash's layout as its driver reports it, and the patch
// table filled from it and from the images of the update.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "msys/msys.h"
#include "msys/msys_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

// Fills QUOR_MSYS_PARTITIONS entries of pEntries, so the caller must provide that many, and
// returns that count, or -1 on a null pointer, an open failure or a failed driver query. A
// partition's name is copied from gPatchInfo only when its index is below gPatchInfoCount.
extern "C" int UPDTMSysGetPartitionInfo(FIS_ENTRY *pEntries) {
    if (pEntries == nullptr) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // unique_fd closes the device on every return below.
    qlibc::unique_fd fd(::open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        QLOG_FN(LOG_ERR, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The driver fills two words per partition: its size at index 2k, then its data length at
    // 2k+1.
    std::uint32_t pairs[2 * QUOR_MSYS_PARTITIONS] = {};
    if (QUORMTDMSysGetPartition(fd.get(), UPDT_MSYS_DEVICE, pairs) != 0) {
        QLOG_FN(LOG_ERR, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    // Partitions are taken to lie back to back from offset 0, so each base is the sum of the sizes
    // before it: sizes 0x40000 and 0x80000 give bases 0 and 0x40000, and 0xC0000 for a third.
    std::uint32_t ulBase = 0;
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k) {
        FIS_ENTRY &e = pEntries[k];
        // Clearing the entry leaves an empty name for the partitions that have no gPatchInfo row.
        std::memset(&e, 0, sizeof e);
        if (k < gPatchInfoCount)
            qlibc::copy_cut(e.name, QUOR_FIS_NAME_MAX + 1, gPatchInfo[k].szPartName);
        e.flash_base = ulBase;
        e.size = pairs[2 * k];
        e.data_length = pairs[2 * k + 1];
        ulBase += e.size;
    }
    return QUOR_MSYS_PARTITIONS;
}

// For each gPatchInfo row k, the start and size come from record k, and the data length comes from
// the image file when it can be stat'd (marked for update) or else from the driver's data_length.
// Returns 0, or -1 on bad parameters or when all rows together need more units than the flash has.
extern "C" int UPDTMSysInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries) {
    // Rows and records pair by position: every row needs its record.
    if (pEntries == nullptr || nEntries < 1 || gPatchInfoCount > nEntries) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    gEraseBlockSize = QUOR_MSYS_UNIT_SIZE;
    QLOG_TEXT(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", QUOR_MSYS_UNITS,
              QUOR_MSYS_UNIT_SIZE);
    // 64-bit, so summing the unit counts of many rows cannot overflow.
    std::int64_t llTotal = 0;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        PATCH_INFO &row = gPatchInfo[k];
        const FIS_ENTRY &rec = pEntries[k];
        row.ulStart = rec.flash_base;
        row.ulSize = rec.size;
        row.iDeltaBlocks = 0;
        std::int64_t llBlocks = 0;
        struct stat st;
        // A null file name or a failed stat falls back to what the partition already holds.
        if (row.szFileName != nullptr && ::stat(row.szFileName, &st) == 0) {
            row.ulDataLen = static_cast<std::uint32_t>(st.st_size);
            llBlocks = updt::msys::UnitsFor(static_cast<std::uint64_t>(st.st_size));
            row.fNeedUpdate = 1;
        } else {
            QLOG_FN(LOG_ERR, "file [%s] not included in the patch package ",
                    row.szFileName ? row.szFileName : "");
            row.ulDataLen = rec.data_length;
            llBlocks = updt::msys::UnitsFor(rec.data_length);
            row.fNeedUpdate = 0;
        }
        // Whole units of the partition minus the units the data needs: 8 units holding data that
        // needs 5 gives 3. A negative balance is not refused here; only the total is checked
        // below.
        row.iBalance = static_cast<std::int32_t>(rec.size / QUOR_MSYS_UNIT_SIZE - llBlocks);
        QLOG_TEXT(LOG_ERR,
                  "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
                  "nblock[%d] balance[%d] fneedupdate[%d]",
                  row.szPartName ? row.szPartName : "", row.szFileName ? row.szFileName : "",
                  row.ulStart, static_cast<int>(row.ulSize),
                  static_cast<unsigned long>(row.ulDataLen), static_cast<int>(llBlocks),
                  row.iBalance, row.fNeedUpdate);
        llTotal += llBlocks;
    }
    // The rows stay filled even when this check fails.
    if (llTotal > QUOR_MSYS_UNITS) {
        QLOG_FN(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                static_cast<int>(llTotal));
        return -1;
    }
    return 0;
}
