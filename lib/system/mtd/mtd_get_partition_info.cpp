// Reads the flash image directory's records from an MTD device.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"

namespace {

// The total number of tries for one read while each try is cut off by EINTR; after the last one,
// its result is returned as is.
constexpr int kReadAttempts = 3;

// One record through the device's byte read, retried when a signal cut it
// off; the errno of a failed read is the read's own.
ssize_t ReadRecord(int fd, const char *szDev, FIS_ENTRY &rec) {
    ssize_t r = -1;
    for (int i = 0; i < kReadAttempts; ++i) {
        errno = 0;
        r = QUORMTDRead(fd, szDev, &rec, sizeof rec);
        if (r != -1 || errno != EINTR)
            break;
    }
    return r;
}

} // namespace

extern "C" int QUORMTDGetPartitionInfo(const char *szDev, FIS_ENTRY *pBuf, int cbBuf,
                                       int *pcbUsed) {
    // A null buffer with cbBuf 0 only counts records; a buffer with a positive cbBuf also copies
    // them; any other combination is a parameter error.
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
    // Records are read in order until the end mark; the end-mark record itself is neither counted
    // nor copied.
    for (int nRecords = 0;; ++nRecords) {
        FIS_ENTRY rec;
        std::memset(&rec, 0, sizeof rec);
        ssize_t r = ReadRecord(fd.get(), szDev, rec);
        // A short read, such as the device ending before the end mark, fails the whole call, and
        // *pcbUsed is not set.
        if (r != static_cast<ssize_t>(sizeof rec)) {
            QLOG_FN(LOG_ERR, "failed to read from %s(errno = %d)", szDev, errno);
            return -1;
        }
        // A record whose first name byte is 0xFF ends the directory.
        if (static_cast<unsigned char>(rec.name[0]) == 0xFF) {
            *pcbUsed = nRecords * static_cast<int>(sizeof rec);
            // For example, three records before the end mark give 3, and *pcbUsed = 3 * 256 = 768
            // bytes.
            return nRecords;
        }
        if (blCopy) {
            // Checked before each copy: with cbBuf 600, the third record needs 768 bytes and the
            // call fails, after two records were already copied into pBuf.
            long long cbNeeded = static_cast<long long>(nRecords + 1) * sizeof rec;
            if (cbNeeded > cbBuf) {
                QLOG_FN(LOG_ERR, "not enough memory");
                return -1;
            }
            std::memcpy(&pBuf[nRecords], &rec, sizeof rec);
        }
    }
}
