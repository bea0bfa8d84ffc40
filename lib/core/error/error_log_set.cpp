// Appends a line of text to a log file.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "qlibc/log.h"

// Appends one line to a log file. A line that cannot be flushed or synced to
// the device is reported as a failure: a full disk must not look like success.
// A target that cannot be synced at all (/dev/null, a FIFO, a socket) has the
// line once it is flushed.

namespace {

bool Synced(int fd) {
    if (::fsync(fd) == 0)
        return true;
    return errno == EINVAL || errno == EROFS;
}

} // namespace

extern "C" int QLIBCErrorLogSet(const char *szPath, const char *szText) {
    if (szPath == nullptr || szText == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::unique_file f(std::fopen(szPath, "a+"));
    if (!f) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (std::fprintf(f.get(), "%s", szText) < 0 || std::fputs("\n", f.get()) == EOF) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (std::fflush(f.get()) != 0 || !Synced(fileno(f.get())) || !f.close()) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
