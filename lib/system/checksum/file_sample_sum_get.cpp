// Takes the sample of a file that a checksum line records: its offset, its byte sum and the file
// size.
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

extern "C" int QUORFileSampleSumGet(const char *szPath, int *pnOffset, int *pnSum, int *pnSize) {
    if (szPath == nullptr || pnOffset == nullptr || pnSum == nullptr || pnSize == nullptr)
        return QLIBC_ERR_BAD_PARAMETERS;
    const int64_t requested = *pnOffset;
    struct stat st;
    if (::lstat(szPath, &st) != 0)
        return QLIBC_ERR_STAT_FAILED;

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

    qlibc::unique_fd fd(::open(szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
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
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return QLIBC_ERR_SEEK_FAILED;
    const size_t want = size < 4 ? static_cast<size_t>(size) : 4;
    unsigned char buf[4] = {0, 0, 0, 0};
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.get(), buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < want)
        return QLIBC_ERR_READ_FAILED;
    return store(offset, buf[0] + buf[1] + buf[2] + buf[3], size);
}
