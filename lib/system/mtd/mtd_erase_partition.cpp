// Erases a whole MTD partition or a range of it.
#include <cerrno>
#include <cstdint>

#include "mtd/mtd_open.hpp"
#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

namespace {

// Fills info through the MEMGETINFO request; on failure it logs as the caller (szFunc, iLine) with
// errno and answers false.
bool GetInfo(int fd, const char *szDev, const char *szFunc, int iLine, mtd_info_user &info) {
    if (quor::mtdsim::Ioctl(fd, szDev, MEMGETINFO, &info) != 0) {
        QLOG_AT(LOG_ERR, szFunc, iLine, "Could not get MTD device info for %s, errno = %d", szDev,
                errno);
        return false;
    }
    return true;
}

// Erases ulLength bytes from ulStart through MEMERASE; answers 0, or -1 after logging errno.
int Erase(int fd, const char *szDev, std::uint32_t ulStart, std::uint32_t ulLength) {
    erase_info_user range{ulStart, ulLength};
    if (quor::mtdsim::Ioctl(fd, szDev, MEMERASE, &range) != 0) {
        QLOG_TEXT(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

} // namespace

// The whole partition is erased: the range is always 0 up to the size the driver reports.
extern "C" int QUORMTDErasePartition(const char *szDev) {
    qlibc::unique_fd fd = quor::mtd::OpenForChange(true, szDev, __func__, __LINE__);
    if (!fd)
        return -1;
    mtd_info_user info{};
    if (!GetInfo(fd.get(), szDev, __func__, __LINE__, info))
        return -1;
    return Erase(fd.get(), szDev, 0, info.size);
}

extern "C" int QUORMTDErasePartitionRange(const char *szDev, uint32_t ulStart, uint32_t ulLength) {
    // A zero length is rejected as a parameter error before the device is opened.
    qlibc::unique_fd fd = quor::mtd::OpenForChange(ulLength != 0, szDev, __func__, __LINE__);
    if (!fd)
        return -1;
    mtd_info_user info{};
    if (!GetInfo(fd.get(), szDev, __func__, __LINE__, info))
        return -1;
    // In 64 bits, so that a range that wraps around 4 GiB is not taken for a
    // short one.
    if (ulStart >= info.size || ulLength > info.size ||
        std::uint64_t{ulStart} + ulLength > info.size) {
        // For example, with size 0x100000, start 0xF0000 and length 0x20000, each value fits on
        // its own, but their sum 0x110000 passes the size, so the call fails here.
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    return Erase(fd.get(), szDev, ulStart, ulLength);
}
