// CRC-32 of memory and files, the file split into pieces summed side by side.
#include "common/crc32.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef UPDATER_CRC32_ZLIB
#include <zlib.h>
#endif

namespace updt {
namespace {

constexpr std::uint32_t kPoly = 0xEDB88320u;

#ifndef UPDATER_CRC32_ZLIB
// Eight tables: eight bytes a step.
struct CrcTables {
    std::uint32_t t[8][256];
    constexpr CrcTables() : t() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? kPoly ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (int s = 1; s < 8; ++s)
            for (std::uint32_t i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr CrcTables kCrc;
#endif

// Product of two polynomials modulo the CRC polynomial, both in the reflected
// form (the top bit is the coefficient of x^0).
std::uint32_t MulModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1; // b times x
    }
    return product;
}

// x to the power 8 * n modulo the CRC polynomial: n zero bytes.
std::uint32_t ShiftBytes(std::uint64_t n) {
    std::uint32_t result = 1u << 31; // x^0
    std::uint32_t square = 1u << 23; // x^8
    for (; n != 0; n >>= 1) {
        if (n & 1)
            result = MulModP(result, square);
        square = MulModP(square, square);
    }
    return result;
}

// CRC-32 of len bytes of fd from off; errno EIO when the file ends first.
struct Piece {
    std::uint64_t off = 0, len = 0;
    std::uint32_t crc = 0;
    int err = 0;

    void Sum(int fd) {
        std::vector<unsigned char> buf(256 * 1024);
        std::uint64_t done = 0;
        while (done < len) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
            ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                return;
            }
            crc = Crc32(crc, buf.data(), static_cast<std::size_t>(n));
            done += static_cast<std::uint64_t>(n);
        }
    }
};

constexpr std::uint64_t kMinPiece = 8u << 20;
constexpr unsigned kMaxPieces = 4;

} // namespace

#ifdef UPDATER_CRC32_ZLIB
// zlib's, which reads words in several lanes side by side: faster than the
// own tables (kept for a build without zlib) on the build machine and on the
// target alike. It takes at most a uInt of bytes a call.
std::uint32_t Crc32(std::uint32_t crc, const unsigned char *p, std::size_t n) {
    constexpr std::size_t kMost = std::size_t{1} << 30;
    while (n > 0) {
        const std::size_t k = std::min(n, kMost);
        crc = static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(k)));
        p += k;
        n -= k;
    }
    return crc;
}
#else
std::uint32_t Crc32(std::uint32_t crc, const unsigned char *p, std::size_t n) {
    crc = ~crc;
    while (n >= 8) {
        std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        crc = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
              kCrc.t[4][lo >> 24] ^ kCrc.t[3][p[4]] ^ kCrc.t[2][p[5]] ^ kCrc.t[1][p[6]] ^
              kCrc.t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        crc = kCrc.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
#endif

std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lenB) {
    return MulModP(crcA, ShiftBytes(lenB)) ^ crcB;
}

namespace {

// Sums the file from byte `size` to where it ends now, through buf; size and
// crc go on from what they hold. false with errno set when a read fails.
bool SumToTheEnd(int fd, std::vector<unsigned char> &buf, std::uint64_t &size, std::uint32_t &crc) {
    for (;;) {
        ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(size));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        crc = Crc32(crc, buf.data(), static_cast<std::size_t>(r));
        size += static_cast<std::uint64_t>(r);
    }
}

} // namespace

bool Crc32OfFile(int fd, unsigned nPieces, std::uint64_t &size, std::uint32_t &crc) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    const std::uint64_t total = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (nPieces == 0)
        nPieces = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPieces);
    const std::uint64_t most = std::max<std::uint64_t>(1, total / kMinPiece);
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(nPieces, most));

    std::vector<Piece> pieces(n);
    for (unsigned k = 0; k < n; ++k) {
        pieces[k].off = total / n * k;
        pieces[k].len = (k + 1 == n ? total : total / n * (k + 1)) - pieces[k].off;
    }
    // The first piece is summed here; the others each in a thread of their
    // own where one can be started, else here too.
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < n; ++k) {
        try {
            threads.emplace_back(&Piece::Sum, &pieces[k], fd);
        } catch (const std::system_error &) {
            pieces[k].Sum(fd);
        }
    }
    pieces[0].Sum(fd);
    for (std::thread &t : threads)
        t.join();

    crc = 0;
    for (const Piece &p : pieces) {
        if (p.err != 0) {
            errno = p.err;
            return false;
        }
        crc = Crc32Combine(crc, p.crc, p.len);
    }
    // Whatever the file grew by since it was measured is summed too.
    size = total;
    std::vector<unsigned char> buf(64 * 1024);
    return SumToTheEnd(fd, buf, size, crc);
}

bool Crc32OfGrowingFile(int fd, WriteEnd &end, std::uint64_t &size, std::uint32_t &crc) {
    std::vector<unsigned char> buf(256 * 1024);
    size = 0;
    crc = 0;
    for (;;) {
        // Told before the file is read to its end: nothing is written after.
        const bool last = end.WaitFor(std::chrono::milliseconds(0));
        if (!SumToTheEnd(fd, buf, size, crc))
            return false;
        if (last)
            return true;
        // Caught up with the writer: a little more is written meanwhile, or
        // the end is told and wakes the sum at once.
        end.WaitFor(std::chrono::milliseconds(2));
    }
}

} // namespace updt
