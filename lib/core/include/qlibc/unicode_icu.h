/* The Unicode helpers that take the Unicode library's own types: UTF-16 case
 * mapping and the process-wide collator. */
#ifndef QLIBC_UNICODE_ICU_H
#define QLIBC_UNICODE_ICU_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include "qlibc/unicode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Upper-cases UTF-16 text into *ppDst (a malloc block of cchDst units that
 * the call may replace with a larger one). Returns the length or -1. */
int QLIBCUnicodeUTF16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst);
/* The process-wide root collator, opened on first use; NULL on failure. */
UCollator *QLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
