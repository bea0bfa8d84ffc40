// The UTF-8 case helpers of a build without the Unicode library (the target
// build, whose system has none): every call fails as a conversion failure,
// so a case-insensitive match or sort reports its failure instead of
// comparing bytes that it was asked to compare by Unicode rules.
#include "qlibc/log.h"
#include "qlibc/unicode.h"

extern "C" int QLIBCUnicodeUTF8StrUpper(const char *, char *, int) {
    QLOG_ERR("%s is not available in this build", "QLIBCUnicodeUTF8StrUpper");
    QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
    return -1;
}

extern "C" int QLIBCUnicodeUTF8StrCaseCmp(const char *, const char *) {
    QLOG_ERR("%s is not available in this build", "QLIBCUnicodeUTF8StrCaseCmp");
    QLIBC_ERROR(QLIBC_ERR_UNICODE_CONVERSION);
    return -2;
}
