// Upper-cases a UTF-8 text.
#include <climits>
#include <cstring>
#include <unicode/ustring.h>

#include "qlibc/log.h"
#include "qlibc/unicode_icu.h"
#include "unicode/unicode_buffers.hpp"

namespace qlibc::unicode {

int UpperUTF16(const char *szSrc, UBuffer &out) {
    std::size_t cbSrc = std::strlen(szSrc);
    // The UTF-16 copy gets 2n + 1 units; beyond that ICU cannot count.
    if (cbSrc > (INT32_MAX - 1) / 2) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // For example, a 3-byte text gets 7 units, which covers its units and the NUL.
    int32_t cchWide = static_cast<int32_t>(2 * cbSrc + 1);
    UBuffer wide(static_cast<UChar *>(std::malloc(sizeof(UChar) * cchWide)));
    if (!wide) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchConverted = 0;
    u_strFromUTF8(wide.get(), cchWide, &cchConverted, szSrc, -1, &status);
    if (U_FAILURE(status)) {
        QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    // Upper-casing can lengthen a text, so this is only a first guess: QLIBCUnicodeUTF16StrUpper
    // grows the block when the result does not fit.
    int32_t cchUpper = 2 * cchConverted + 1; // cchConverted <= cbSrc: no overflow
    UChar *pUpper = static_cast<UChar *>(std::malloc(sizeof(UChar) * cchUpper));
    if (pUpper == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // On failure cch is -1, but the block still belongs to this function and goes to out either
    // way, so it is freed with out.
    int cch = QLIBCUnicodeUTF16StrUpper(wide.get(), &pUpper, cchUpper);
    out.reset(pUpper); // the call may have replaced the block
    return cch;
}

} // namespace qlibc::unicode

using qlibc::unicode::CBuffer;
using qlibc::unicode::UBuffer;

extern "C" int QLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst) {
    if (szSrc == nullptr || cbDst < 0 || (cbDst > 0 && szDst == nullptr)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // An empty text is answered without calling ICU; the NUL is written only when cbDst leaves
    // room for it.
    if (szSrc[0] == '\0') {
        if (cbDst != 0)
            szDst[0] = '\0';
        return 0;
    }
    UBuffer upper;
    int cchUpper = qlibc::unicode::UpperUTF16(szSrc, upper);
    if (cchUpper < 0)
        return -1;
    // Six bytes per unit as the buffer's bound; its size must fit ICU's count.
    if (cchUpper > (INT32_MAX - 1) / 6) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // For example, 10 units give a 61-byte buffer.
    int32_t cbNarrow = 6 * cchUpper + 1;
    CBuffer narrow(static_cast<char *>(std::malloc(static_cast<std::size_t>(cbNarrow))));
    if (!narrow) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cbResult = 0;
    u_strToUTF8(narrow.get(), cbNarrow, &cbResult, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    // A cbDst of 0 only asks for the length; a result that does not fit with its NUL leaves szDst
    // empty, but cbResult is still returned, so the caller can retry with cbResult + 1 bytes.
    if (cbDst != 0) {
        if (cbResult >= cbDst)
            szDst[0] = '\0';
        else
            std::memcpy(szDst, narrow.get(), static_cast<std::size_t>(cbResult) + 1);
    }
    return cbResult;
}
