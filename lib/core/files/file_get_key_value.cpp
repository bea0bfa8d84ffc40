// Reads a key's value from a key=value file (the first or the last line that has one).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"

extern "C" int QLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szValue,
                                    int cbValue, int flags) {
    if (szPath == nullptr || szKey == nullptr || flags < 0 ||
        (szValue == nullptr && cbValue != 0)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::unique_file f(std::fopen(szPath, "re"));
    if (!f) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    const bool blLast = (flags & QLIBC_KV_LAST) != 0;
    qlibc::line_buffer line;

    long long cbFound = 0; // the value's length plus one
    bool blTooLong = false;
    // A read error ends the scan like the end of the file.
    while (line.read(f.get()) != -1) {
        char *szLine = line.get();
        char *szCopy = ::strdup(szLine);
        int iMatch = QLIBCFileLineKeyMatch(szCopy, szKey);
        std::free(szCopy);
        if (!iMatch)
            continue;
        char *szCursor = szLine;
        QLIBCStrSep(&szCursor, "=");
        char *szPart = QLIBCStrSep(&szCursor, "\n");
        if (szPart != nullptr) {
            int cch = QLIBCStringTrimSpace(szPart, nullptr);
            if (cch < 0) { // longer than a length can tell
                blTooLong = true;
                break;
            }
            cbFound = static_cast<long long>(cch) + 1;
            if (szValue != nullptr && cbFound <= cbValue)
                std::memcpy(szValue, szPart, static_cast<std::size_t>(cbFound));
        }
        // A matching line without a value is passed over under
        // QLIBC_KV_LAST, so the result always names the value found last.
        if (!blLast)
            break;
    }
    if (blTooLong || cbFound > INT_MAX || (szValue != nullptr && cbFound > cbValue)) {
        QLIBC_ERROR(QLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (cbFound == 0) {
        QLIBC_ERROR(QLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(cbFound);
}
