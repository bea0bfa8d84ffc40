// A build without the Unicode library: case-insensitive requests fail as
// conversion failures instead of falling back to byte comparison, and the
// case-sensitive paths of the same functions keep working.
#include <gtest/gtest.h>

#include "qlibc.h"

namespace {

TEST(UnicodeUnavailable, CaseHelpersFailAsConversionFailures) {
    char szBuf[16] = "untouched";
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("abc", szBuf, sizeof szBuf), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_UNICODE_CONVERSION);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("abc", "ABC"), -2);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_UNICODE_CONVERSION);
}

TEST(UnicodeUnavailable, CaseInsensitiveMatchNeverMatches) {
    EXPECT_EQ(QLIBCFileLineMatch("abc", "abc", QLIBC_MATCH_NOCASE), 0);
    EXPECT_EQ(QLIBCFileLineMatch("abc", "ab", QLIBC_MATCH_PREFIX), 1);
}

} // namespace
