// Takes the sample of a file that a checksum line records: its offset, its byte sum and the file
// size; the file named by a path, or the file held open by a descriptor.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "quor/checksum.h"

namespace {

// Reads want bytes at offset into buf from fd, as many calls as it takes;
// false when fewer arrive.
bool ReadAt(int fd, int64_t offset, unsigned char *buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(offset) + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == want;
}

// The sample of the file whose status is st. open_file gives a descriptor to
// read it through (empty when it cannot be had); it is asked only for a
// regular file with something in it.
template <typename Open>
int Sample(const struct stat &st, int *pnOffset, int *pnSum, int *pnSize, Open open_file) {
    const int64_t requested = *pnOffset;
    auto store = [&](int64_t offset, int sum, int64_t size) {
        *pnOffset = static_cast<int>(offset);
        *pnSum = sum;
        *pnSize = static_cast<int>(size);
        return 0;
    };
    if (S_ISBLK(st.st_mode))
        return store(QUOR_CKSUM_BLK_OFFSET, QUOR_CKSUM_BLK_SUM, 0);
    if (S_ISCHR(st.st_mode))
        return store(QUOR_CKSUM_CHR_OFFSET, QUOR_CKSUM_CHR_SUM, 0);
    if (S_ISFIFO(st.st_mode))
        return store(QUOR_CKSUM_FIFO_OFFSET, QUOR_CKSUM_FIFO_SUM, 0);
    if (st.st_size == 0)
        return store(0, QUOR_CKSUM_EMPTY_SUM, 0);
    // The format's numbers are signed 32-bit: a larger file cannot be
    // described, and its size must not wrap into a small or negative one.
    if (st.st_size < 0 || st.st_size > INT32_MAX)
        return QLIBC_ERR_OUT_OF_RANGE;
    const int64_t size = st.st_size;

    int64_t offset;
    if (requested < 0) {
        // Field 4 holds offset + size, so the offset is drawn from a range
        // that keeps that sum a signed 32-bit number (all of 0..size-1 for
        // files up to 1 GiB).
        const int64_t range = std::min<int64_t>(size, int64_t{INT32_MAX} - size + 1);
        offset = ::random() % range;
    } else {
        offset = requested - size;
    }
    if (offset < 0)
        return QLIBC_ERR_OUT_OF_RANGE;

    if (S_ISLNK(st.st_mode))
        return store(offset, static_cast<int>(offset), size);

    qlibc::unique_fd fd = open_file();
    if (!fd)
        return QLIBC_ERR_OPEN_FAILED;
    if (offset + 3 >= size) {
        if (offset > 3)
            offset -= 4;
        else if (size > 3)
            offset = size - 4;
        else
            offset = 0;
    }
    const size_t want = size < 4 ? static_cast<size_t>(size) : 4;
    unsigned char buf[4] = {0, 0, 0, 0};
    if (!ReadAt(fd.get(), offset, buf, want))
        return QLIBC_ERR_READ_FAILED;
    return store(offset, buf[0] + buf[1] + buf[2] + buf[3], size);
}

} // namespace

extern "C" int QUORFileSampleSumGet(const char *szPath, int *pnOffset, int *pnSum, int *pnSize) {
    if (szPath == nullptr || pnOffset == nullptr || pnSum == nullptr || pnSize == nullptr)
        return QLIBC_ERR_BAD_PARAMETERS;
    struct stat st;
    if (::lstat(szPath, &st) != 0)
        return QLIBC_ERR_STAT_FAILED;
    return Sample(st, pnOffset, pnSum, pnSize, [&] {
        return qlibc::unique_fd(::open(szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    });
}

extern "C" int QUORFileSampleSumGetFd(int fd, int *pnOffset, int *pnSum, int *pnSize) {
    if (fd < 0 || pnOffset == nullptr || pnSum == nullptr || pnSize == nullptr)
        return QLIBC_ERR_BAD_PARAMETERS;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return QLIBC_ERR_STAT_FAILED;
    // Read with pread through a copy: the caller's descriptor stays open and
    // its file offset where it was.
    return Sample(st, pnOffset, pnSum, pnSize,
                  [&] { return qlibc::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); });
}
