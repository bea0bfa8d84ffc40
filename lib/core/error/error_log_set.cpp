// Appends a line of text to a log file.
#include <cstdio>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "qlibc/log.h"

// Appends one line to a log file. A line that cannot be flushed or synced to
// the device is reported as a failure: a full disk must not look like success.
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
    if (std::fflush(f.get()) != 0 || ::fsync(fileno(f.get())) != 0 || !f.close()) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
