// Locks or unlocks a whole MTD device against writes.
#include <cerrno>

#include "mtd/mtd_open.hpp"
#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

// iMode 1 locks and any other value unlocks; the range always covers the whole device, from 0 to
// the size the driver reports.
extern "C" int QUORMTDILock(const char *szDev, int iMode) {
    qlibc::unique_fd fd = quor::mtd::OpenForChange(true, szDev, __func__, __LINE__);
    if (!fd)
        return -1;
    mtd_info_user info{};
    if (quor::mtdsim::Ioctl(fd.get(), szDev, MEMGETINFO, &info) != 0) {
        QLOG_FN(LOG_ERR, "Could not get MTD device info for %s, errno = %d", szDev, errno);
        return -1;
    }
    erase_info_user range{0, info.size};
    if (quor::mtdsim::Ioctl(fd.get(), szDev, iMode == 1 ? MEMLOCK : MEMUNLOCK, &range) != 0) {
        QLOG_TEXT(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

// Passes mode 0, which takes the MEMUNLOCK branch of QUORMTDILock.
extern "C" int QUORMTDUnlock(const char *szDev) {
    return QUORMTDILock(szDev, 0);
}
