// Unicode helpers: UTF-8 and UTF-16 conversion and upper-casing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unicode/ustring.h>

#include "qlibc.h"
#include "qlibc/unicode_icu.h"

namespace {

// UTF-8 texts used below.
const char kSharpS[] = "stra\xc3\x9f"
                       "e";                           // straße
const char kIotaDialytikaTonos[] = "\xce\x90";        // U+0390, upper case: three units
const char kIotaUpper[] = "\xce\x99\xcc\x88\xcc\x81"; // U+0399 U+0308 U+0301
const char kInvalid[] = "ab\xc3(";                    // cut two-byte sequence

TEST(UnicodeUTF8StrUpper, ResultsAndBufferSizes) {
    struct Case {
        const char *szIn;
        int cbDst;
        int iResult;
        const char *szOut; // buffer contents afterwards, when cbDst > 0
    } cases[] = {
        {"abc", 4, 3, "ABC"},
        {"abc", 3, 3, ""}, // did not fit: empty, the length still returned
        {"abc", 64, 3, "ABC"},
        {"", 4, 0, ""},
        {"a1-b", 8, 4, "A1-B"},
        {kSharpS, 64, 7, "STRASSE"}, // one character more, same byte count
        {kSharpS, 7, 7, ""},
        {kSharpS, 8, 7, "STRASSE"},
        {kIotaDialytikaTonos, 64, 6, kIotaUpper}, // 2 bytes become 6
        {"\xc3\xa9t\xc3\xa9", 64, 5, "\xc3\x89T\xc3\x89"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.szIn << " into " << c.cbDst);
        char szBuf[64];
        // Filling with '@' shows that even a result that does not fit leaves a NUL at the start.
        std::memset(szBuf, '@', sizeof szBuf);
        // The result is the byte length of the upper-cased text without its NUL, whatever cbDst
        // is; when it does not fit the buffer is left empty, so "abc" into 3 bytes returns 3 and
        // the caller needs result + 1 bytes.
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.szIn, szBuf, c.cbDst), c.iResult);
        EXPECT_STREQ(szBuf, c.szOut);
    }
    // A null destination with size 0 only measures the result.
    EXPECT_EQ(QLIBCUnicodeUTF8StrUpper("abc", nullptr, 0), 3);
    EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(kSharpS, nullptr, 0), 7);
}

TEST(UnicodeUTF8StrUpper, Failures) {
    char szBuf[16];
    struct Case {
        const char *szIn;
        char *szDst;
        int cbDst;
        int iCode;
    } cases[] = {
        {nullptr, szBuf, 16, QLIBC_ERR_BAD_PARAMETERS},
        {"a", szBuf, -1, QLIBC_ERR_BAD_PARAMETERS},
        {"a", nullptr, 4, QLIBC_ERR_BAD_PARAMETERS},
        {kInvalid, szBuf, 16, QLIBC_ERR_UNICODE_CONVERSION},
        {"\xff", szBuf, 16, QLIBC_ERR_UNICODE_CONVERSION},
        {"\xed\xa0\x80", szBuf, 16, QLIBC_ERR_UNICODE_CONVERSION}, // encoded surrogate
    };
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        // A null destination with a nonzero size is rejected, unlike the measuring call; invalid
        // UTF-8, including an encoded surrogate, is a conversion error.
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.szIn, c.szDst, c.cbDst), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
    }
}

std::u16string ToUTF16(const char *sz) {
    UChar buf[64];
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Length -1 makes ICU read the input up to its NUL; len receives the number of units written.
    u_strFromUTF8(buf, 64, &len, sz, -1, &status);
    // A failed conversion yields "?", so a bad test input shows up as a mismatch.
    return U_SUCCESS(status) ? std::u16string(buf, static_cast<std::size_t>(len)) : u"?";
}

// The destination grows once to what ICU asks for, and every result ends
// with a NUL, also one that exactly fills the caller's capacity.
TEST(UnicodeUTF16StrUpper, GrowsTheCallersBlock) {
    struct Case {
        const char *szIn;
        int cchDst;
        int iResult;
        int cchBlockAtLeast; // the block afterwards
    } cases[] = {
        {"hello", 1, 5, 6},
        {"hello", 5, 5, 6}, // exactly full: no room for the NUL
        {"hello", 6, 5, 6},
        {kIotaDialytikaTonos, 3, 3, 4},
        {kIotaDialytikaTonos, 1, 3, 4},
        {kSharpS, 6, 7, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.szIn << " into " << c.cchDst);
        std::u16string src = ToUTF16(c.szIn);
        // The block comes from malloc and goes back through free, since the call may replace *pDst
        // with a larger block.
        auto *pDst = static_cast<UChar *>(std::malloc(sizeof(UChar) * c.cchDst));
        ASSERT_NE(pDst, nullptr);
        // The capacity is counted in UTF-16 units; "hello" with capacity 5 still needs a sixth
        // unit for the NUL.
        int r = QLIBCUnicodeUTF16StrUpper(src.c_str(), &pDst, c.cchDst);
        EXPECT_EQ(r, c.iResult);
        if (r >= 0) {
            // Reading up to the NUL stays inside the block (checked by the
            // sanitizer build) and gives the upper-cased text.
            std::u16string got(pDst);
            // The NUL sits exactly at the returned length, so the length counts units without it.
            EXPECT_EQ(got.size(), static_cast<std::size_t>(c.iResult));
            char szBack[64];
            int32_t len = 0;
            UErrorCode status = U_ZERO_ERROR;
            u_strToUTF8(szBack, sizeof szBack, &len, pDst, -1, &status);
            char szWant[64];
            // Converted back to UTF-8, the result must match the UTF-8 upper-casing of the same
            // input.
            QLIBCUnicodeUTF8StrUpper(c.szIn, szWant, sizeof szWant);
            EXPECT_STREQ(szBack, szWant);
        }
        std::free(pDst);
    }
}

TEST(UnicodeUTF16StrUpper, BadArguments) {
    std::u16string src = u"ab";
    auto *pDst = static_cast<UChar *>(std::malloc(sizeof(UChar) * 4));
    UChar *pNull = nullptr;
    struct Case {
        const UChar *pSrc;
        UChar **ppDst;
        int cch;
    } cases[] = {
        {nullptr, &pDst, 4},      {src.c_str(), nullptr, 4}, {src.c_str(), &pDst, 0},
        {src.c_str(), &pDst, -2}, {src.c_str(), &pNull, 4},
    };
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        // Zero and negative capacities, a null source, a null destination pointer and a null block
        // are all bad parameters.
        EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(c.pSrc, c.ppDst, c.cch), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    std::free(pDst);
}

TEST(UnicodeUTF8StrCaseCmp, CollationOfUpperCasedTexts) {
    struct Case {
        const char *szA;
        const char *szB;
        int iResult;
    } cases[] = {
        {"abc", "ABC", 0},
        {kSharpS, "STRASSE", 0},
        {"a", "B", -1},
        {"b", "A", 1},
        {"Zebra", "apple", 1},          // not byte order
        {"\xc3\xa9t\xc3\xa9", "f", -1}, // é sorts with e, not after z
        {"", "a", -1},
        {"", "", 0},
        {"a10", "a9", -1},
    };
    // Results are only -1, 0 or 1, and they follow the collation of the upper-cased texts rather
    // than bytes: "Zebra" sorts after "apple", and "a10" sorts before "a9" because "1" sorts
    // before "9".
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(c.szA, c.szB), c.iResult) << c.szA << " vs " << c.szB;

    struct Bad {
        const char *szA;
        const char *szB;
        int iCode;
    } bad[] = {
        {nullptr, "a", QLIBC_ERR_BAD_PARAMETERS},
        {"a", nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {kInvalid, "a", QLIBC_ERR_UNICODE_CONVERSION},
        {"a", kInvalid, QLIBC_ERR_UNICODE_CONVERSION},
    };
    for (const auto &b : bad) {
        QLIBCErrorSet(0, nullptr, 0);
        // -2 marks an error, kept apart from the three comparison results.
        EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(b.szA, b.szB), -2);
        EXPECT_EQ(QLIBCErrorCodeGet(), b.iCode);
    }
}

TEST(UnicodeOpenCollator, OpenedOnceAndKept) {
    UCollator *p = QLIBCUnicodeOpenCollator();
    ASSERT_NE(p, nullptr);
    // A second call returns the same collator, so it is created once and kept for later calls.
    EXPECT_EQ(QLIBCUnicodeOpenCollator(), p);
}

} // namespace
