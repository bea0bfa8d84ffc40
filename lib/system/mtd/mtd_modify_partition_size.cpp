// Moves and resizes an MTD partition's window through the MTD driver.
#include <cerrno>

#include "mtd/mtd_open.hpp"
#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

extern "C" int QUORMTDModifyPartitionSize(const char *szDev, uint32_t ulOffset, uint32_t ulSize) {
    qlibc::unique_fd fd = quor::mtd::OpenForChange(true, szDev, __func__, __LINE__);
    if (!fd)
        return -1;
    // Offset and size are packed unchecked into the 8-byte region record the request carries; a
    // failed request answers -1 after errno is logged.
    QUOR_MTD_PART_REGION region{ulOffset, ulSize};
    if (quor::mtdsim::Ioctl(fd.get(), szDev, MEMMODIFYPARTSIZE, &region) != 0) {
        QLOG_TEXT(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
