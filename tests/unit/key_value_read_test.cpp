// Reading key=value files: quoting, blanks, buffer sizes and the error codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "temp_files.hpp"
#include "qlibc.h"

namespace {

using qtest::TempDir;
using qtest::WriteAll;

// Set flags to QLIBC_KV_LAST to take the last usable matching line instead of the first.
struct LookupCase {
    const char *szFile;
    int iResult;
    const char *szValue; // expected buffer contents when iResult > 0
    int flags = 0;
};

// Lookups of the key k into a 512-byte buffer.
TEST(FileGetKeyValue, LineFormat) {
    const LookupCase cases[] = {
        {"k=value\n", 6, "value"},
        {" k = value \n", 6, "value"},
        {"k=  \n", 1, ""},
        {"k=\n", 0, nullptr},
        {"k=", 0, nullptr},
        {"k=\nk=x\n", 0, nullptr}, // the first matching line decides
        {"k\n", 0, nullptr},
        {"K=v\n", 0, nullptr},
        {"#k=v\n", 0, nullptr},
        {";k=v\n", 0, nullptr},
        {" #k=v\n", 0, nullptr}, // its key is #k
        {"k=b=c\n", 4, "b=c"},
        {"=k=v\n", 2, "v"},
        {"k==v\n", 3, "=v"},
        {"k=v # note\n", 9, "v # note"},
        {"k=v\r\n", 2, "v"},
        {"k=1\nk=2\n", 2, "1"},
        {"k=1\nk=2\n", 2, "2", QLIBC_KV_LAST},
        {"k=1\nk=\nk\n", 2, "1", QLIBC_KV_LAST}, // lines without a value are passed over
        {"a=1\nk=v", 2, "v"},                    // last line without newline
        {"\"k\"=v\n", 2, "v"},
        {"k=\" a b \"\n", 6, " a b "},
        {"k=\"\"\n", 1, ""},
        {"k=\"\n", 2, "\""},
        {"k=\"abc\n", 5, "\"abc"},
        {"k=\x0bv\n", 3, "\x0bv"}, // vertical tab is not a blank
        {"\n\nx=1\n\tk\t=\tv\t\n", 2, "v"},
        {"", 0, nullptr},
    };
    TempDir dir;
    std::string path = dir / "kv";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "file: [" << c.szFile << "] flags " << c.flags);
        ASSERT_TRUE(WriteAll(path, c.szFile));
        char szValue[512];
        // The '@' fill shows whether anything was copied. On failure the first byte must stay '@'.
        std::memset(szValue, '@', sizeof szValue);
        QLIBCErrorSet(0, nullptr, 0);
        // The buffer size passed is the full 512 bytes.
        int r = QLIBCFileGetKeyValue(path.c_str(), "k", szValue, sizeof szValue, c.flags);
        EXPECT_EQ(r, c.iResult);
        if (c.iResult > 0) {
            EXPECT_STREQ(szValue, c.szValue);
        } else {
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_KEY_NOT_FOUND);
            EXPECT_STREQ(QLIBCErrorFileGet(), "file_get_key_value");
            // Not-found results return 0, yet they still set QLIBC_ERR_KEY_NOT_FOUND with the
            // function's source name.
            EXPECT_EQ(szValue[0], '@'); // nothing copied
        }
    }
}

TEST(FileGetKeyValue, LongLinesHaveNoLimit) {
    TempDir dir;
    std::string path = dir / "kv";
    std::string longValue(100000, 'x');
    ASSERT_TRUE(WriteAll(path, "pad=" + std::string(70000, 'p') + "\nk=" + longValue + "\n"));
    std::string buf(longValue.size() + 1, '\0');
    // A 70000-byte line followed by a 100000-byte value shows that there is no fixed line buffer.
    // The result is 100001.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0),
              static_cast<int>(longValue.size() + 1));
    EXPECT_EQ(std::string(buf.c_str()), longValue);
}

// "0123456789" needs 11 bytes with the NUL. Ten or fewer, zero or negative sizes fail with
// BUFFER_TOO_SMALL. A null buffer with size 0 returns the needed size, and a null buffer with a
// nonzero size is a bad parameter.
TEST(FileGetKeyValue, BufferSizes) {
    TempDir dir;
    std::string path = dir / "kv";
    ASSERT_TRUE(WriteAll(path, "k=0123456789\n"));
    struct Case {
        bool blBuffer;
        int cb;
        int iResult;
        int iCode; // when iResult is -1
    } cases[] = {
        {true, 11, 11, 0},
        {true, 10, -1, QLIBC_ERR_BUFFER_TOO_SMALL},
        {true, 0, -1, QLIBC_ERR_BUFFER_TOO_SMALL},
        {true, -3, -1, QLIBC_ERR_BUFFER_TOO_SMALL},
        {false, 0, 11, 0}, // length only
        {false, 5, -1, QLIBC_ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.blBuffer << " size " << c.cb);
        char szValue[32];
        std::memset(szValue, '@', sizeof szValue);
        QLIBCErrorSet(0, nullptr, 0);
        // The buffer is nullptr whenever blBuffer is false.
        int r = QLIBCFileGetKeyValue(path.c_str(), "k", c.blBuffer ? szValue : nullptr, c.cb, 0);
        EXPECT_EQ(r, c.iResult);
        if (r == -1) {
            EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
        }
        // Only a successful copy into a real buffer may change the '@' fill.
        if (r == 11 && c.blBuffer)
            EXPECT_STREQ(szValue, "0123456789");
        else
            EXPECT_EQ(szValue[0], '@') << "a value that does not fit is not copied at all";
    }
}

// A null path, a null key or flags of -1 are bad parameters. A path that cannot be opened gives
// QLIBC_ERR_OPEN_FAILED.
TEST(FileGetKeyValue, BadArgumentsAndMissingFile) {
    TempDir dir;
    std::string path = dir / "kv";
    ASSERT_TRUE(WriteAll(path, "k=v\n"));
    char buf[8];
    struct Case {
        const char *szPath;
        const char *szKey;
        int flags;
        int iCode;
    } cases[] = {
        {nullptr, "k", 0, QLIBC_ERR_BAD_PARAMETERS},
        {path.c_str(), nullptr, 0, QLIBC_ERR_BAD_PARAMETERS},
        {path.c_str(), "k", -1, QLIBC_ERR_BAD_PARAMETERS},
        {"/nonexistent-dir/kv", "k", 0, QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileGetKeyValue(c.szPath, c.szKey, buf, sizeof buf, c.flags), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
    }
    // Flag bits other than the last-match bit are ignored.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0x7000), 2);
}

// The result is 1 when the value equals szExpect ignoring case, and 0 when it differs or on any
// error. iDefault is returned when the key is missing or its value is empty. The 600-byte value
// fails against the internal 512-byte buffer and so gives 0, not the default.
TEST(FileCheckKeyValue, ComparesIgnoringCaseAndFallsBackOnAbsence) {
    TempDir dir;
    std::string path = dir / "kv";
    ASSERT_TRUE(WriteAll(path, "a=Yes\nb=no\nc=\nlong=" + std::string(600, 'y') + "\n"));
    struct Case {
        const char *szPath;
        const char *szKey;
        const char *szExpect;
        int iDefault;
        int iResult;
    } cases[] = {
        {path.c_str(), "a", "yes", 7, 1},
        {path.c_str(), "a", "YES", 7, 1},
        {path.c_str(), "b", "yes", 7, 0},
        {path.c_str(), "c", "yes", 7, 7},       // empty value: absent
        {path.c_str(), "missing", "yes", 7, 7}, // absent
        {path.c_str(), "long", "yes", 7, 0},    // does not fit 512 bytes: an error, not absent
        {"/nonexistent-dir/kv", "a", "yes", 7, 0},
        {path.c_str(), "a", nullptr, 7, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCFileCheckKeyValue(c.szPath, c.szKey, c.szExpect, c.iDefault), c.iResult)
            << c.szKey;
}

// Blanks are space, tab, CR and LF, but not vertical tab or form feed. After trimming, one pair of
// quotes is removed only when the string both starts and ends with one, and blanks inside them are
// kept. The result is the length of the output.
TEST(StringTrimSpace, BlanksAndQuotes) {
    struct Case {
        const char *szIn;
        const char *szOut;
    } cases[] = {
        {"\tx \r\n", "x"},      {" \t\r\n", ""},        {"", ""},
        {"\x0bx", "\x0bx"},     {"\fx\f", "\fx\f"},     {"\"a b\"", "a b"},
        {"  \" a \"  ", " a "}, {"\"\"", ""},           {"\"", "\""},
        {"\"x", "\"x"},         {"\"\"x\"\"", "\"x\""}, // only one pair goes
        {"a \"b\"", "a \"b\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szIn);
        std::string in = c.szIn;
        char szOut[64];
        // With a separate destination, the source is left untouched.
        EXPECT_EQ(QLIBCStringTrimSpace(in.data(), szOut), static_cast<int>(std::strlen(c.szOut)));
        EXPECT_STREQ(szOut, c.szOut);
        EXPECT_EQ(in, c.szIn) << "the source stays when a destination is given";
        EXPECT_EQ(QLIBCStringTrimSpace(in.data(), nullptr), static_cast<int>(std::strlen(c.szOut)));
        EXPECT_STREQ(in.c_str(), c.szOut);
        std::string same = c.szIn;
        // The destination may be the source itself. This trims in place, just as a null
        // destination does.
        QLIBCStringTrimSpace(same.data(), same.data());
        EXPECT_STREQ(same.c_str(), c.szOut);
    }
}

// A destination that starts anywhere after the source start, up to its NUL at offset 6 of "  ab
// ", is refused and the source is left unchanged. The same pointer as the source is allowed.
TEST(StringTrimSpace, RejectsNullAndOverlappingDestination) {
    char szSrc[] = "  ab  ";
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCStringTrimSpace(nullptr, szSrc), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    // Offsets 1, 3 and 6 cover the leading blanks, the text and the terminating NUL.
    for (int off : {1, 3, 6}) { // up to and including the terminating NUL
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCStringTrimSpace(szSrc, szSrc + off), -1) << off;
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(szSrc, "  ab  ");
    }
}

// Runs of delimiters are skipped, so empty tokens are never returned. When the text is used up,
// the cursor is set to null and later calls keep returning null.
TEST(StrSep, SkipsEmptyTokens) {
    char szText[] = "a,,b,";
    char *szCursor = szText;
    EXPECT_STREQ(QLIBCStrSep(&szCursor, ","), "a");
    EXPECT_STREQ(QLIBCStrSep(&szCursor, ","), "b");
    EXPECT_EQ(QLIBCStrSep(&szCursor, ","), nullptr);
    EXPECT_EQ(szCursor, nullptr);
    EXPECT_EQ(QLIBCStrSep(&szCursor, ","), nullptr);

    char szOther[] = "==x";
    char *szCur2 = szOther;
    // A null cursor pointer or a null delimiter set returns null.
    EXPECT_EQ(QLIBCStrSep(nullptr, ","), nullptr);
    EXPECT_EQ(QLIBCStrSep(&szCur2, nullptr), nullptr);
    EXPECT_STREQ(QLIBCStrSep(&szCur2, "="), "x");
}

// Leading '=' characters and blanks are skipped. The key part is trimmed and unquoted, then
// compared exactly, so case matters and "k" does not match "kk". An empty key never matches. A
// null line sets QLIBC_ERR_BAD_PARAMETERS.
TEST(FileLineKeyMatch, KeyPartOfALine) {
    struct Case {
        const char *szLine;
        const char *szKey;
        int iMatch;
    } cases[] = {
        {"k=v\n", "k", 1},  {"  k  =v", "k", 1}, {"\"k\"=v", "k", 1}, {"==k=v", "k", 1},
        {"k\n", "k", 1},    {"K=v", "k", 0},     {"#k=v", "k", 0},    {";k=v", "k", 0},
        {" #k=v", "#k", 1}, {"kk=v", "k", 0},    {"k =", "k", 1},     {"=", "", 0},
        {"k=v", "k ", 0}, // the wanted key is not trimmed
    };
    for (const auto &c : cases) {
        std::string line = c.szLine;
        EXPECT_EQ(QLIBCFileLineKeyMatch(line.data(), c.szKey), c.iMatch) << c.szLine;
    }
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// Only paths that resolve, through symbolic links, to regular files give 1. Directories, FIFOs,
// broken links, missing paths and null give 0.
TEST(FileExist, RegularFilesOnly) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "file", "x"));
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "good-link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "broken-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(QLIBCFileExist((dir / "file").c_str()), 1);
    EXPECT_EQ(QLIBCFileExist((dir / "good-link").c_str()), 1);
    EXPECT_EQ(QLIBCFileExist((dir / "broken-link").c_str()), 0);
    EXPECT_EQ(QLIBCFileExist(dir.path.c_str()), 0);
    EXPECT_EQ(QLIBCFileExist((dir / "fifo").c_str()), 0);
    EXPECT_EQ(QLIBCFileExist((dir / "none").c_str()), 0);
    EXPECT_EQ(QLIBCFileExist(nullptr), 0);
}

} // namespace
