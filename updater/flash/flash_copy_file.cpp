// Copies an image onto a flash partition and verifies it, counting the work for the progress.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "flash/flash.h"
#include "flash/flash_copy.hpp"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

unsigned long long gullTotalWork;
unsigned long long gullWorkDone;
unsigned long long gullEraseWorkDone;

namespace {

constexpr const char kSource[] = "updater";

using Buffer = qlibc::unique_malloc<unsigned char>;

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

// What the copy and the verification share: szOther is opened with
// otherFlags, nBuffers buffers of cbChunk bytes are taken, and the source
// (fdSrc, named szSrc) is read in chunks to its end. Each chunk goes to
// step(fdOther, chunk, scratch, n, llDone), which logs its own failure and
// answers false; the bytes done count as work. A total that differs from
// llExpected is only logged. Everything is logged as szFunc. With
// blFromStart the source is read from its first byte with pread(2), its
// offset left where it was; else from its offset on. 0 or -1.
template <class Step>
int WalkChunks(const char *szFunc, int fdSrc, const char *szSrc, const char *szOther,
               int otherFlags, long long llExpected, size_t cbChunk, int nBuffers, Step step,
               bool blFromStart = false) {
    qlibc::unique_fd other;
    if (!Open(szFunc, szOther, otherFlags, other))
        return -1;
    Buffer chunk = Alloc(szFunc, cbChunk);
    if (!chunk)
        return -1;
    Buffer scratch;
    if (nBuffers > 1 && !(scratch = Alloc(szFunc, cbChunk)))
        return -1;
    long long llTotal = 0;
    for (;;) {
        errno = 0;
        ssize_t n = blFromStart ? ::pread(fdSrc, chunk.get(), cbChunk, llTotal)
                                : ::read(fdSrc, chunk.get(), cbChunk);
        if (n == 0)
            break;
        if (n < 0 || errno != 0) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, szFunc, "read file [%s] error: (%d) %s.", szSrc, e,
                        std::strerror(e));
            return -1;
        }
        if (!step(other.get(), chunk.get(), scratch.get(), n, llTotal))
            return -1;
        llTotal += n;
        gullWorkDone += static_cast<unsigned long long>(n);
    }
    CheckTotal(szFunc, szSrc, llTotal, llExpected);
    return 0;
}

// WalkChunks from the file szSrc, opened here by its name.
template <class Step>
int WalkFile(const char *szFunc, const char *szSrc, const char *szOther, int otherFlags,
             long long llExpected, size_t cbChunk, int nBuffers, Step step) {
    qlibc::unique_fd src;
    if (!Open(szFunc, szSrc, O_RDONLY, src))
        return -1;
    return WalkChunks(szFunc, src.get(), szSrc, szOther, otherFlags, llExpected, cbChunk, nBuffers,
                      step);
}

auto WriteStep(const char *szFunc, const char *szDst) {
    return [szFunc, szDst](int fdDst, const unsigned char *pChunk, unsigned char *, ssize_t n,
                           long long) {
        if (QUORMTDWrite(fdDst, szDst, pChunk, static_cast<size_t>(n)) == n)
            return true;
        int e = errno;
        QLOG_SRC_FN(LOG_ERR, kSource, szFunc, "write file [%s] error: (%d) %s.", szDst, e,
                    std::strerror(e));
        return false;
    };
}

auto CompareStep(const char *szFunc, const char *szFile, const char *szDev) {
    return [szFunc, szFile, szDev](int fdDev, const unsigned char *pChunk, unsigned char *pDevBuf,
                                   ssize_t n, long long llDone) {
        if (QUORMTDRead(fdDev, szDev, pDevBuf, static_cast<size_t>(n)) != n) {
            int e = errno;
            QLOG_SRC_FN(LOG_ERR, kSource, szFunc, "read file [%s] error: (%d) %s.", szDev, e,
                        std::strerror(e));
            return false;
        }
        if (std::memcmp(pChunk, pDevBuf, static_cast<size_t>(n)) != 0) {
            QLOG_SRC_FN(LOG_ERR, kSource, szFunc,
                        "compare file [%s] vs [%s] error at offset 0x%lld", szFile, szDev, llDone);
            return false;
        }
        return true;
    };
}

bool Usable(const char *szSrc, const char *szDst, long long llExpected, size_t cbChunk) {
    return szSrc != nullptr && szDst != nullptr && llExpected != 0 && cbChunk != 0;
}

} // namespace

extern "C" int UPDTCopyFile(const char *szSrc, const char *szDst, long long llExpected,
                            size_t cbChunk) {
    if (!Usable(szSrc, szDst, llExpected, cbChunk))
        return -1;
    return WalkFile(__func__, szSrc, szDst, O_WRONLY, llExpected, cbChunk, 1,
                    WriteStep(__func__, szDst));
}

extern "C" int UPDTVerifyFile(const char *szFile, const char *szDev, long long llExpected,
                              size_t cbChunk) {
    if (!Usable(szFile, szDev, llExpected, cbChunk))
        return -1;
    return WalkFile(__func__, szFile, szDev, O_RDONLY, llExpected, cbChunk, 2,
                    CompareStep(__func__, szFile, szDev));
}

namespace updt {

// Logged under the names of the functions they stand for, as before.
int CopyFromFile(int fd, const char *szSrc, const char *szDst, long long llExpected,
                 std::size_t cbChunk, bool blFromStart) {
    static constexpr const char kFunc[] = "UPDTCopyFile";
    if (fd < 0 || !Usable(szSrc, szDst, llExpected, cbChunk))
        return -1;
    return WalkChunks(kFunc, fd, szSrc, szDst, O_WRONLY, llExpected, cbChunk, 1,
                      WriteStep(kFunc, szDst), blFromStart);
}

int VerifyFromFile(int fd, const char *szSrc, const char *szDev, long long llExpected,
                   std::size_t cbChunk, bool blFromStart) {
    static constexpr const char kFunc[] = "UPDTVerifyFile";
    if (fd < 0 || !Usable(szSrc, szDev, llExpected, cbChunk))
        return -1;
    return WalkChunks(kFunc, fd, szSrc, szDev, O_RDONLY, llExpected, cbChunk, 2,
                      CompareStep(kFunc, szSrc, szDev), blFromStart);
}

} // namespace updt
