// Case-insensitive matching, listing and sorting: the callers of the Unicode
// helpers, upper-casing and collating through ICU.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "temp_files.hpp"
#include "qlibc.h"

namespace {

constexpr int P = QLIBC_MATCH_PREFIX;
constexpr int S = QLIBC_MATCH_SUFFIX;
constexpr int N = QLIBC_MATCH_NOCASE;

TEST(FileLineMatch, CaseInsensitive) {
    struct Case {
        const char *szLine;
        const char *szPattern;
        int flags;
        int iMatch;
    } cases[] = {
        {"ABC", "abc", N, 1},
        {"xAbC", "abc", N | P, 0},
        {"a.cfg", "CFG", N | S, 1},
        {"STRASSE",
         "stra\xc3\x9f"
         "e",
         N, 1},
        {"gro\xc3\x9f", "GROSS", N | S, 1},
        // Upper-casing lengthens these texts (U+0390 takes 2 bytes, its upper
        // case 6): the match is made on the whole upper-cased texts.
        {"abc", "\xce\x90", N, 0},
        {"\xce\x90"
         "abc",
         "ABC", N | S, 1},
        {"x\xce\x90", "X\xce\x99\xcc\x88\xcc\x81", N | S, 1},
        {"ab\xc3(", "ab", N, 0}, // not UTF-8: no match
    };
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCFileLineMatch(c.szLine, c.szPattern, c.flags), c.iMatch)
            << "[" << c.szLine << "] [" << c.szPattern << "] flags " << c.flags;
}

TEST(FileEnumDir, CaseInsensitivePattern) {
    qtest::TempDir dir;
    for (const char *name : {"a.cfg", "B.CFG", "#c.cfg", "d.txt"})
        ASSERT_TRUE(qtest::WriteAll(dir / name, "x"));
    QLIBCSZLIST *p = QLIBCSzListAlloc(512);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), ".cfg", &p, QLIBC_ENUM_FILE | S | N), 2);
    std::vector<std::string> names;
    for (int i = 0; i < p->nItem; ++i)
        names.push_back(QLIBCSzListGet(p, i));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.CFG", "a.cfg"}));
    QLIBCSzListFree(p);
}

// Mode 0x10 keeps the items in root collation order of their upper-cased
// forms: letter case does not count, and an accented letter sorts with its
// base letter rather than after z.
TEST(SzListFind, CaseInsensitiveCollationOrder) {
    QLIBCSZLIST *p = QLIBCSzListAlloc(0);
    ASSERT_NE(p, nullptr);
    p->sortMode = QLIBC_SZLIST_SORTED_NOCASE;
    for (const char *s : {"zoo", "Fig",
                          "\xc3\x89"
                          "clair",
                          "eel", "apple", "APPLE"})
        ASSERT_GE(QLIBCSzListAppend(&p, s), 0) << s;
    std::vector<std::string> items;
    for (int i = 0; i < p->nItem; ++i)
        items.push_back(QLIBCSzListGet(p, i));
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(items[0].c_str(), "apple"), 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(items[1].c_str(), "apple"), 0);
    EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.end()),
              (std::vector<std::string>{"\xc3\x89"
                                        "clair",
                                        "eel", "Fig", "zoo"}));
    EXPECT_EQ(QLIBCSzListBSearch(p, p->nItem - 1, 0, "FIG", 1), 4);
    EXPECT_LT(QLIBCSzListBSearch(p, p->nItem - 1, 0, "dog", 1), 0);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCSzListFind(p, "zoo"), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    QLIBCSzListFree(p);
}

} // namespace
