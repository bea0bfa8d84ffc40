// Field reading shared by the checksum-file functions. Internal.
#ifndef QUOR_CHECKSUM_FIELDS_H
#define QUOR_CHECKSUM_FIELDS_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quor::cksum {

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads the next field of a line into out (at most limit characters and a
// NUL). Leading blanks and tabs are skipped; a field ends at a blank, a tab, a
// newline or the end of the text; a longer field is cut after the limit and
// its rest is left for the next call. Returns false when no field is left.
inline bool NextField(const char *&p, char *out, std::size_t limit) {
    while (IsBlank(*p))
        ++p;
    std::size_t n = 0;
    while (*p != '\0' && *p != '\n' && !IsBlank(*p) && n < limit)
        out[n++] = *p++;
    out[n] = '\0';
    return n > 0;
}

// A decimal number of the format: strtol in base 10 with the range of a
// signed 32-bit long (text without digits reads as 0).
inline int32_t ToInt32(const char *s) {
    int saved = errno;
    long v = std::strtol(s, nullptr, 10);
    errno = saved;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Signed 32-bit addition with wrap-around.
inline int32_t Add32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

} // namespace quor::cksum

#endif
