// Matches a line against a pattern: anywhere, as prefix or as suffix, optionally ignoring case.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"
#include "qlibc/unicode.h"

namespace {

using Buffer = qlibc::unique_malloc<char>;

// A copy of the text, upper-cased when asked. Upper-casing may lengthen a
// text (a sharp s becomes SS): the buffer is then grown to the length
// reported and the text converted again, so the match never runs on a
// text that did not fit. A failed conversion gives false.
bool Prepare(const char *szSrc, bool blUpper, Buffer &out) {
    std::size_t cb = std::strlen(szSrc) + 1;
    out.reset(static_cast<char *>(std::malloc(cb)));
    if (!out) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    if (!blUpper) {
        std::memcpy(out.get(), szSrc, cb);
        return true;
    }
    if (cb > INT_MAX)
        return false;
    int cch = QLIBCUnicodeUTF8StrUpper(szSrc, out.get(), static_cast<int>(cb));
    if (cch < 0)
        return false;
    if (static_cast<std::size_t>(cch) < cb)
        return true;
    if (cch == INT_MAX)
        return false;
    out.reset(static_cast<char *>(std::malloc(static_cast<std::size_t>(cch) + 1)));
    if (!out) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    return QLIBCUnicodeUTF8StrUpper(szSrc, out.get(), cch + 1) == cch;
}

} // namespace

extern "C" int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (szLine[0] == '#' || szLine[0] == ';')
        return 0;
    const bool blUpper = (flags & QLIBC_MATCH_NOCASE) != 0;
    Buffer line, pattern;
    if (!Prepare(szLine, blUpper, line) || !Prepare(szPattern, blUpper, pattern))
        return 0;

    const char *szL = line.get();
    const char *szP = pattern.get();
    std::size_t cchPattern = std::strlen(szP);
    if (flags & QLIBC_MATCH_PREFIX)
        return std::strncmp(szL, szP, cchPattern) == 0 ? 1 : 0;
    if (flags & QLIBC_MATCH_SUFFIX) {
        const char *szEnd = std::strrchr(szL, '\n');
        if (szEnd == nullptr)
            szEnd = szL + std::strlen(szL);
        std::size_t cchBefore = static_cast<std::size_t>(szEnd - szL);
        return cchPattern <= cchBefore && std::memcmp(szEnd - cchPattern, szP, cchPattern) == 0 ? 1
                                                                                                : 0;
    }
    return std::strstr(szL, szP) != nullptr ? 1 : 0;
}
