// Rewrites a record of the flash image directory through the MTD driver.
#include <cerrno>

#include "mtd/mtd_open.hpp"
#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

extern "C" int QUORMTDModifyFISEntry(const char *szDev, FIS_ENTRY_UPDATE *pEntry) {
    // A null pEntry fails as a parameter error before anything is opened; otherwise the record
    // goes to the driver as it is, and no field is checked here.
    qlibc::unique_fd fd = quor::mtd::OpenForChange(pEntry != nullptr, szDev, __func__, __LINE__);
    if (!fd)
        return -1;
    if (quor::mtdsim::Ioctl(fd.get(), szDev, MEMMODIFYFISENTRY, pEntry) != 0) {
        QLOG_NAMED(LOG_ERR, __func__, "Failed to set the mtd info of %s by ioctl, errno = %d\n",
                   szDev, errno);
        return -1;
    }
    return 0;
}
