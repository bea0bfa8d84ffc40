#include <cerrno>
#include <fcntl.h>

#include "mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

extern "C" int QUORMTDModifyFISEntry(const char *szDev, FIS_ENTRY_UPDATE *pEntry) {
    if (szDev == nullptr || pEntry == nullptr) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    qlibc::unique_fd fd(::open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        QLOG_FN(LOG_ERR, "fail to open mtd device %s, errno = %d", szDev, errno);
        return -1;
    }
    if (quor::mtdsim::Ioctl(fd.get(), szDev, MEMMODIFYFISENTRY, pEntry) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
               szDev, errno);
        return -1;
    }
    return 0;
}
