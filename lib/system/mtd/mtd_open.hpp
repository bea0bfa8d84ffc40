// The opening step shared by the MTD entry points that change the device.
// Internal to the MTD access code.
#ifndef QUOR_MTD_OPEN_HPP
#define QUOR_MTD_OPEN_HPP

#include <cerrno>
#include <fcntl.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

namespace quor::mtd {

// Opens szDev for reading and writing. When szDev is null, blArgsOk (the
// caller's check of its other arguments) is false or the open fails, logs it
// as the caller (szFunc, iLine: its __func__ and __LINE__) and answers an
// empty descriptor.
inline qlibc::unique_fd OpenForChange(bool blArgsOk, const char *szDev, const char *szFunc,
                                      int iLine) {
    if (!blArgsOk || szDev == nullptr) {
        QLOG_AT(LOG_ERR, szFunc, iLine, "parameter error");
        return qlibc::unique_fd();
    }
    qlibc::unique_fd fd(::open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd)
        QLOG_AT(LOG_ERR, szFunc, iLine, "fail to open mtd device %s, errno = %d", szDev, errno);
    return fd;
}

} // namespace quor::mtd

#endif
