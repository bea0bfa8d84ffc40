// Comparison of dotted version texts ("6.0.2", "7.1rc", "1.beta").
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "modes/on_disk.h"
#include "qlibc/cxx.hpp"

namespace {

constexpr std::size_t kCompareLength = 31;

// A component's rank: its decimal number, or for a component whose number is
// 0 the rank of a pre-release word.
long ComponentValue(const char *szPart) {
    long lValue = std::strtol(szPart, nullptr, 10);
    if (lValue != 0)
        return lValue;
    if (::strcasecmp(szPart, "alpha") == 0)
        return -30;
    if (::strcasecmp(szPart, "beta") == 0)
        return -20;
    if (::strcasecmp(szPart, "rc") == 0)
        return -10;
    return 0;
}

// Cuts the next component at the first "."; the cursor becomes NULL when the
// component was the last one.
char *NextComponent(char **pszCursor) {
    char *szPart = *pszCursor;
    char *szDot = std::strchr(szPart, '.');
    if (szDot == nullptr) {
        *pszCursor = nullptr;
    } else {
        *szDot = '\0';
        *pszCursor = szDot + 1;
    }
    return szPart;
}

bool NothingFollows(const char *szCursor) {
    return szCursor == nullptr || *szCursor == '\0';
}

} // namespace

extern "C" int UPDTCompareVersionString(const char *szA, const char *szB) {
    if (szA == nullptr || szB == nullptr)
        return 0;
    if (szA[0] == '\0')
        return szB[0] == '\0' ? 0 : -1;
    if (szB[0] == '\0')
        return 1;

    char szCopyA[kCompareLength + 1];
    char szCopyB[kCompareLength + 1];
    qlibc::copy_cut(szCopyA, sizeof szCopyA, szA);
    qlibc::copy_cut(szCopyB, sizeof szCopyB, szB);
    char *pA = szCopyA;
    char *pB = szCopyB;
    for (;;) {
        long lA = ComponentValue(NextComponent(&pA));
        long lB = ComponentValue(NextComponent(&pB));
        if (lA > lB)
            return 1;
        if (lA < lB)
            return -1;
        if (NothingFollows(pA)) {
            if (NothingFollows(pB))
                return 0;
            // The second text goes on: a trailing "." of the first counts as
            // a component 0, no "." at all makes the first the lower one.
            if (pA == nullptr)
                return -1;
        } else if (pB == nullptr) {
            return 1;
        }
    }
}
