// Trims blanks and one pair of enclosing double quotes from a text.
#include <climits>
#include <cstring>

#include "qlibc/file.h"
#include "qlibc/log.h"

namespace {
// The blanks of the key=value format: not vertical tab, not form feed.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

extern "C" int QLIBCStringTrimSpace(char *szSrc, char *szDst) {
    if (szSrc == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::size_t cbSrc = std::strlen(szSrc);
    if (cbSrc > static_cast<std::size_t>(INT_MAX)) { // the length could not be returned
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // A destination inside the source after its first byte would be
    // overwritten while it is read.
    if (szDst != nullptr && szDst > szSrc && szDst <= szSrc + cbSrc) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char *szOut = (szDst == nullptr) ? szSrc : szDst;

    std::size_t first = 0;
    while (first < cbSrc && IsBlank(szSrc[first]))
        ++first;
    if (first == cbSrc) {
        szOut[0] = '\0';
        return 0;
    }
    std::size_t last = cbSrc - 1;
    while (last > first && IsBlank(szSrc[last]))
        --last;
    if (last > first && szSrc[first] == '"' && szSrc[last] == '"') {
        ++first;
        --last;
    }
    std::size_t cbOut = last + 1 - first; // 0 when the span was two quotes
    std::memmove(szOut, szSrc + first, cbOut);
    szOut[cbOut] = '\0';
    return static_cast<int>(cbOut);
}
