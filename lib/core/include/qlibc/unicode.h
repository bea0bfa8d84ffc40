/* Case mapping and case-insensitive comparison of UTF-8 text. The UTF-16
 * helpers and the collator, which take the Unicode library's own types, are
 * declared in qlibc/unicode_icu.h. */
#ifndef QLIBC_UNICODE_H
#define QLIBC_UNICODE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Upper-cases UTF-8 text. Returns the result's length in bytes (also when it
 * did not fit: szDst then holds an empty string), or -1. */
int QLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
/* -1, 0 or 1 in collation order of the upper-cased texts; -2 on failure. */
int QLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);

#ifdef __cplusplus
}
#endif

#endif
