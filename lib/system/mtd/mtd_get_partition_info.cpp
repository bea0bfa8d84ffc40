// Reads the flash image directory's records from an MTD device.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/mtd_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "quor/mtd.h"

extern "C" int QUORMTDGetPartitionInfo(const char *szDev, FIS_ENTRY *pBuf, int cbBuf,
                                       int *pcbUsed) {
    bool blCount = (pBuf == nullptr && cbBuf == 0);
    bool blCopy = (pBuf != nullptr && cbBuf > 0);
    if (szDev == nullptr || pcbUsed == nullptr || (!blCount && !blCopy)) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    qlibc::unique_fd fd(::open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        QLOG_FN(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        return -1;
    }
    // An emulated device counts and can fault its reads; a real one is read
    // with the retrying wrapper.
    const bool blEmulated = quor::mtdsim::IsEmulated(fd.get(), szDev);
    for (int nRecords = 0;; ++nRecords) {
        FIS_ENTRY rec;
        std::memset(&rec, 0, sizeof rec);
        ssize_t r = blEmulated ? QUORMTDRead(fd.get(), szDev, &rec, sizeof rec)
                               : QLIBCProcRead(fd.get(), &rec, sizeof rec);
        if (r != static_cast<ssize_t>(sizeof rec)) {
            QLOG_FN(LOG_ERR, "failed to read from %s(errno = %d)", szDev, errno);
            return -1;
        }
        if (static_cast<unsigned char>(rec.name[0]) == 0xFF) {
            *pcbUsed = nRecords * static_cast<int>(sizeof rec);
            return nRecords;
        }
        if (blCopy) {
            long long cbNeeded = static_cast<long long>(nRecords + 1) * sizeof rec;
            if (cbNeeded > cbBuf) {
                QLOG_FN(LOG_ERR, "not enough memory");
                return -1;
            }
            std::memcpy(&pBuf[nRecords], &rec, sizeof rec);
        }
    }
}
