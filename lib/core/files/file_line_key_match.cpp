// Whether a key=value line holds a given key.
#include <cstdlib>
#include <cstring>

#include "qlibc/file.h"
#include "qlibc/log.h"

extern "C" int QLIBCFileLineKeyMatch(char *szLine, const char *szKey) {
    if (szLine == nullptr || szKey == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // Lines starting with "#" or ";" are comments and never match.
    if (szLine[0] == '#' || szLine[0] == ';')
        return 0;
    char *szKeyPart = static_cast<char *>(std::malloc(std::strlen(szLine) + 1));
    if (szKeyPart == nullptr)
        return 0;
    int iMatch = 0;
    char *szCursor = szLine;
    // QLIBCStrSep writes a terminator into szLine at the first "=" and skips empty fields, so
    // "=a=b" yields the key "a".
    char *szToken = QLIBCStrSep(&szCursor, "=");
    // szKeyPart is as long as the whole line, so the trimmed key always fits; the comparison is
    // exact and case-sensitive.
    if (szToken != nullptr && QLIBCStringTrimSpace(szToken, szKeyPart) >= 0)
        iMatch = (std::strcmp(szKeyPart, szKey) == 0) ? 1 : 0;
    std::free(szKeyPart);
    return iMatch;
}
