// Upper-cases a UTF-16 text into a new buffer.
#include <climits>
#include <cstdlib>
#include <unicode/ustring.h>

#include "qlibc/log.h"
#include "qlibc/unicode_icu.h"

extern "C" int QLIBCUnicodeUTF16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst) {
    if (pSrc == nullptr || ppDst == nullptr || *ppDst == nullptr || cchDst <= 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cch = u_strToUpper(*ppDst, cchDst, pSrc, -1, "", &status);
    // A text of exactly cchDst units has no room for its NUL: grow as for
    // one that does not fit, so that every result is terminated.
    if (U_SUCCESS(status) && cch < cchDst)
        return cch;
    if (U_FAILURE(status) && cch < cchDst) {
        QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    if (cch >= INT32_MAX) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t cchNew = cch + 1;
    auto *pNew = static_cast<UChar *>(
        std::realloc(*ppDst, static_cast<std::size_t>(cchNew) * sizeof(UChar)));
    if (pNew == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDst = pNew;
    status = U_ZERO_ERROR;
    cch = u_strToUpper(pNew, cchNew, pSrc, -1, "", &status);
    if (U_FAILURE(status) || cch >= cchNew) {
        QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    return cch;
}
