// Comparing two sources of bytes chunk by chunk.
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"

namespace qlibc {

// pAt receives the start of the chunk where a short read or a difference occurred, not the exact
// byte, or length when all bytes matched.
bool same_contents(const read_fn &a, const read_fn &b, unsigned long long length, std::size_t chunk,
                   unsigned long long *pAt) {
    // A chunk of 0 means 65536 bytes.
    if (chunk == 0)
        chunk = 65536;
    std::vector<unsigned char> x(chunk), y(chunk);
    unsigned long long off = 0;
    // For length 100000 and chunk 65536, the chunks are 65536 and 34464 bytes; off ends at 131072
    // and is reported as 100000.
    for (; off < length; off += chunk) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<unsigned long long>(chunk, length - off));
        const ssize_t want = static_cast<ssize_t>(n);
        // A source that ends early or fails to read counts as a difference.
        if (read_full_from(a, x.data(), n) != want || read_full_from(b, y.data(), n) != want ||
            std::memcmp(x.data(), y.data(), n) != 0)
            break;
    }
    if (pAt != nullptr)
        *pAt = std::min(off, length);
    return off >= length;
}

bool same_contents(int fdA, int fdB, unsigned long long length, std::size_t chunk,
                   unsigned long long *pAt) {
    // Both descriptors are read from their current offsets.
    return same_contents([fdA](void *p, std::size_t n) { return ::read(fdA, p, n); },
                         [fdB](void *p, std::size_t n) { return ::read(fdB, p, n); }, length, chunk,
                         pAt);
}

} // namespace qlibc
