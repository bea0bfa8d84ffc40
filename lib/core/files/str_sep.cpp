// strsep() that skips empty tokens.
#include <cstring>

#include "qlibc/file.h"

// strsep() that skips the empty fields between adjacent delimiters.
extern "C" char *QLIBCStrSep(char **pszCursor, const char *szDelim) {
    if (pszCursor == nullptr || szDelim == nullptr)
        return nullptr;
    while (*pszCursor != nullptr) {
        char *szToken = ::strsep(pszCursor, szDelim);
        if (szToken != nullptr && szToken[0] != '\0')
            return szToken;
    }
    return nullptr;
}
