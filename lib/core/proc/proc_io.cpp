// fgets, read and write, started again when a signal interrupts them.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "qlibc/log.h"
#include "qlibc/proc.h"

namespace {

// Each call is tried at most this many times; a third interruption returns the failure.
constexpr int kAttempts = 3;

// Keeps the caller's errno: failures are told by the result alone.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : m_iSaved(errno) {}
    ~ErrnoKeeper() { errno = m_iSaved; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

  private:
    int m_iSaved;
};

template <class Call> ssize_t RetryInterrupted(Call call) {
    ssize_t r = -1;
    for (int i = 0; i < kAttempts; ++i) {
        // Cleared first so that a stale EINTR from before the call cannot cause a retry.
        errno = 0;
        r = call();
        // A short count is returned as it is; only an interrupted call that produced no result is
        // repeated.
        if (r != -1 || errno != EINTR)
            break;
    }
    return r;
}

} // namespace

extern "C" char *QLIBCProcFgets(char *szBuf, int iSize, FILE *fp) {
    ErrnoKeeper keep;
    if (szBuf == nullptr || iSize <= 0 || fp == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char *szLine = nullptr;
    // fgets also returns NULL at end of file, so only a NULL with errno EINTR is tried again.
    for (int i = 0; i < kAttempts; ++i) {
        errno = 0;
        szLine = std::fgets(szBuf, iSize, fp);
        if (szLine != nullptr || errno != EINTR)
            break;
    }
    return szLine;
}

extern "C" ssize_t QLIBCProcRead(int fd, void *pBuf, size_t count) {
    ErrnoKeeper keep;
    // A zero count is refused rather than passed on, so a result of 0 from QLIBCProcRead means end
    // of file.
    if (fd < 0 || pBuf == nullptr || count == 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return RetryInterrupted([&] { return read(fd, pBuf, count); });
}

extern "C" ssize_t QLIBCProcWrite(int fd, const void *pBuf, size_t count) {
    ErrnoKeeper keep;
    if (fd < 0 || pBuf == nullptr || count == 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return RetryInterrupted([&] { return write(fd, pBuf, count); });
}
