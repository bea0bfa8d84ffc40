// Formatting the single-device flash and cutting it into eight partitions.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "msys/msys.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

extern "C" int UPDTMSysFormat(const uint32_t *pulUnits, int nUnits) {
    if (pulUnits == nullptr || nUnits != QUOR_MSYS_PARTITIONS) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    // O_CLOEXEC keeps the device descriptor out of any program that a child of this process
    // executes.
    qlibc::unique_fd fd(::open(UPDT_MSYS_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        QLOG_FN(LOG_ERR, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The whole device is formatted first. Only then is it cut by the caller's eight unit counts,
    // so a failed format returns before any partitioning.
    if (QUORMTDMSysFormat(fd.get(), UPDT_MSYS_DEVICE, QUOR_MSYS_UNITS) != 0) {
        QLOG_FN(LOG_ERR, "failed to format, errno = %d", errno);
        return -1;
    }
    if (QUORMTDMSysPartition(fd.get(), UPDT_MSYS_DEVICE, pulUnits) != 0) {
        QLOG_FN(LOG_ERR, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}
