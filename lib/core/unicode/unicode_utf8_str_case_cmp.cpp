// Compares two UTF-8 texts ignoring case.
#include "qlibc/log.h"
#include "qlibc/unicode_icu.h"
#include "unicode/unicode_buffers.hpp"

extern "C" int QLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB) {
    if (szA == nullptr || szB == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -2;
    }
    UCollator *pCollator = QLIBCUnicodeOpenCollator();
    if (pCollator == nullptr)
        return -2;
    qlibc::unicode::UBuffer upperA, upperB;
    // Both texts are upper-cased before collation, so a difference only in case compares equal; -2
    // stands apart from the -1, 0 and 1 results.
    if (qlibc::unicode::UpperUTF16(szA, upperA) < 0 || qlibc::unicode::UpperUTF16(szB, upperB) < 0)
        return -2;
    switch (ucol_strcoll(pCollator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    // UCOL_GREATER, and any other value, maps to 1.
    default:
        return 1;
    }
}
