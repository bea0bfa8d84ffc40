// Quotes a text as one shell word (single quotes, embedded ones escaped).
#include <climits>
#include <cstddef>

#include "qlibc/log.h"
#include "qlibc/shell.h"

extern "C" int QLIBCShellQuote(const char *szText, char *szOut, size_t cbOut) {
    if (szText == nullptr || szOut == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    static constexpr char kEscapedQuote[] = "'\\''";
    std::size_t n = 0;
    // put counts every character even once the buffer is full and stores only the first cbOut - 1
    // of them, so n ends as the full quoted length; for example, it's becomes 'it'\''s', which is
    // 9 characters.
    auto put = [&](char c) {
        if (n + 1 < cbOut) // keep room for the NUL
            szOut[n] = c;
        ++n;
    };
    put('\'');
    for (const char *p = szText; *p != '\0'; ++p) {
        if (*p == '\'')
            for (const char *e = kEscapedQuote; *e != '\0'; ++e)
                put(*e);
        else
            put(*p);
    }
    put('\'');
    // When the text and its NUL do not fit, the output is cut to empty rather than left
    // unterminated; a cbOut of 0 writes nothing at all.
    if (n + 1 > cbOut || n > INT_MAX) {
        if (cbOut > 0)
            szOut[0] = '\0';
        QLIBC_ERROR(QLIBC_ERR_OUTPUT_TOO_SMALL);
        return -1;
    }
    szOut[n] = '\0';
    return static_cast<int>(n);
}
