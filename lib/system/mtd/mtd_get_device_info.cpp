// Reads an MTD device's geometry (size, erase block size).
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

// cbInfo must be at least the size of mtd_info_user; a smaller buffer is a parameter error.
extern "C" int QUORMTDGetDeviceInfo(const char *szDev, struct mtd_info_user *pInfo, int cbInfo) {
    if (szDev == nullptr || pInfo == nullptr ||
        cbInfo < static_cast<int>(sizeof(struct mtd_info_user))) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // All cbInfo bytes are cleared before the open, so a failed open leaves the caller's buffer
    // zeroed.
    std::memset(pInfo, 0, static_cast<std::size_t>(cbInfo));
    // Read-only is enough because the request only reports the geometry.
    qlibc::unique_fd fd(::open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        QLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (quor::mtdsim::Ioctl(fd.get(), szDev, MEMGETINFO, pInfo) != 0) {
        QLOG_FN(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}
