/* Case mapping and case-insensitive comparison of Unicode text. */
#ifndef QLIBC_UNICODE_H
#define QLIBC_UNICODE_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Upper-cases UTF-8 text. Returns the result's length in bytes (also when it
 * did not fit: szDst then holds an empty string), or -1. */
int QLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
/* Upper-cases UTF-16 text into *ppDst (a malloc block of cchDst units that
 * the call may replace with a larger one). Returns the length or -1. */
int QLIBCUnicodeUTF16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst);
/* -1, 0 or 1 in collation order of the upper-cased texts; -2 on failure. */
int QLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);
/* The process-wide root collator, opened on first use; NULL on failure. */
UCollator *QLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
