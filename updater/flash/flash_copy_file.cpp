#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "flash/flash.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

unsigned long long gullTotalWork;
unsigned long long gullWorkDone;
unsigned long long gullEraseWorkDone;

namespace {

constexpr const char kSource[] = "updater";

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

bool Open(const char *szFunc, const char *szPath, int flags, qlibc::unique_fd &fd) {
    fd.reset(::open(szPath, flags | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        QLOG_SRC_FN(LOG_ERR, kSource, szFunc, "open [%s] error: (%d) %s.", szPath, e,
                    std::strerror(e));
        return false;
    }
    return true;
}

Buffer Alloc(const char *szFunc, size_t cbChunk) {
    Buffer b(static_cast<unsigned char *>(std::malloc(cbChunk)));
    if (!b) {
        int e = errno;
        QLOG_SRC_FN(LOG_ERR, kSource, szFunc, "malloc [%zd] fail: (%d) %s.", cbChunk, e,
                    std::strerror(e));
    }
    return b;
}

void CheckTotal(const char *szFunc, const char *szPath, long long llTotal, long long llExpected) {
    if (llTotal != llExpected) {
        int e = errno;
        QLOG_SRC_FN(LOG_ERR, kSource, szFunc,
                    "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szPath, llTotal,
                    llExpected, e, std::strerror(e));
    }
}

} // namespace

extern "C" int UPDTCopyFile(const char *szSrc, const char *szDst, long long llExpected,
                            size_t cbChunk) {
    if (szSrc == nullptr || szDst == nullptr || llExpected == 0 || cbChunk == 0)
        return -1;
    qlibc::unique_fd src, dst;
    if (!Open(__func__, szSrc, O_RDONLY, src) || !Open(__func__, szDst, O_WRONLY, dst))
        return -1;
    Buffer buf = Alloc(__func__, cbChunk);
    if (!buf)
        return -1;
    long long llTotal = 0;
    for (;;) {
        errno = 0;
        ssize_t n = ::read(src.get(), buf.get(), cbChunk);
        if (n == 0)
            break;
        if (n < 0 || errno != 0) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, __func__, "read file [%s] error: (%d) %s.", szSrc, e,
                        std::strerror(e));
            return -1;
        }
        ssize_t w = QUORMTDWrite(dst.get(), szDst, buf.get(), static_cast<size_t>(n));
        if (w != n) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, __func__, "write file [%s] error: (%d) %s.", szDst, e,
                        std::strerror(e));
            return -1;
        }
        llTotal += n;
        gullWorkDone += static_cast<unsigned long long>(n);
    }
    CheckTotal(__func__, szSrc, llTotal, llExpected);
    return 0;
}

extern "C" int UPDTVerifyFile(const char *szFile, const char *szDev, long long llExpected,
                              size_t cbChunk) {
    if (szFile == nullptr || szDev == nullptr || llExpected == 0 || cbChunk == 0)
        return -1;
    qlibc::unique_fd file, dev;
    if (!Open(__func__, szFile, O_RDONLY, file) || !Open(__func__, szDev, O_RDONLY, dev))
        return -1;
    Buffer fileBuf = Alloc(__func__, cbChunk);
    if (!fileBuf)
        return -1;
    Buffer devBuf = Alloc(__func__, cbChunk);
    if (!devBuf)
        return -1;
    long long llTotal = 0;
    for (;;) {
        errno = 0;
        ssize_t n = ::read(file.get(), fileBuf.get(), cbChunk);
        if (n == 0)
            break;
        if (n < 0 || errno != 0) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, __func__, "read file [%s] error: (%d) %s.", szFile, e,
                        std::strerror(e));
            return -1;
        }
        ssize_t m = QUORMTDRead(dev.get(), szDev, devBuf.get(), static_cast<size_t>(n));
        if (m != n) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, __func__, "read file [%s] error: (%d) %s.", szDev, e,
                        std::strerror(e));
            return -1;
        }
        if (std::memcmp(fileBuf.get(), devBuf.get(), static_cast<size_t>(n)) != 0) {
            QLOG_SRC_FN(LOG_ERR, kSource, __func__,
                        "compare file [%s] vs [%s] error at offset 0x%lld", szFile, szDev, llTotal);
            return -1;
        }
        llTotal += n;
        gullWorkDone += static_cast<unsigned long long>(n);
    }
    CheckTotal(__func__, szFile, llTotal, llExpected);
    return 0;
}
