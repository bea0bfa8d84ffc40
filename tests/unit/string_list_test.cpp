// The growable string list: allocation, insertion, search, removal and bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "qlibc.h"

namespace {

// The header and the slot size as the platform lays them out; every byte
// count below is derived from these.
constexpr int kHeader = static_cast<int>(offsetof(QLIBCSZLIST, rgszItem));
// One item slot is one pointer; each stored string costs its characters, its NUL and one slot.
constexpr int kSlot = static_cast<int>(sizeof(char *));
// Six header fields: four 32-bit numbers and two pointers.
static_assert(kHeader == 4 * 4 + 2 * kSlot);

// Owns a list for a test.
struct List {
    // Append and Insert take the address of p because growth moves the list to a new block; p must
    // be read again after each such call.
    QLIBCSZLIST *p;
    explicit List(int cb = 0) : p(QLIBCSzListAlloc(cb)) {}
    ~List() { QLIBCSzListFree(p); }
    // Reading through QLIBCSzListGet turns placeholders into empty strings.
    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; i < p->nItem; ++i)
            v.push_back(QLIBCSzListGet(p, i));
        return v;
    }
};

// The invariants every list keeps: free bytes are the gap between the item
// array and the strings, and the last byte is the shared empty string.
void ExpectConsistent(const QLIBCSZLIST *p) {
    const char *base = reinterpret_cast<const char *>(p);
    // The shared empty string is the last byte of the block, so placeholders need no string bytes
    // of their own.
    EXPECT_EQ(p->pszEmpty, base + p->cbTotal - 1);
    EXPECT_EQ(*p->pszEmpty, '\0');
    // Slots grow upward from the header while strings are stored downward from pszStrTop, so free
    // space is exactly the gap between them.
    EXPECT_EQ(p->cbFree, p->pszStrTop - reinterpret_cast<const char *>(&p->rgszItem[p->nItem]));
}

TEST(SzListAlloc, SizesAndEmptyState) {
    struct Case {
        int cbAsk, cbTotal;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {1000, 1000}};
    for (const auto &c : cases) {
        List l(c.cbAsk);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->cbTotal, c.cbTotal);
        EXPECT_EQ(l.p->cbFree, c.cbTotal - kHeader);
        EXPECT_EQ(l.p->nItem, 0);
        EXPECT_EQ(l.p->sortMode, 0);
        // An empty list has no strings, so the string top is the end of the block.
        EXPECT_EQ(l.p->pszStrTop, reinterpret_cast<char *>(l.p) + c.cbTotal);
        ExpectConsistent(l.p);
    }
    // Free and Reset must accept a null list without failing.
    QLIBCSzListFree(nullptr);
    QLIBCSzListReset(nullptr);
}

// The block doubles exactly when the next string no longer fits (with 4-byte
// pointers: sixteen strings of 25 characters fit 512 bytes, the seventeenth
// doubles the block and leaves 490 free bytes).
TEST(SzListInsert, GrowsAtTheExactItemCount) {
    for (int cch : {1, 7, 25, 100, 400}) {
        SCOPED_TRACE(cch);
        const int cbItem = cch + 1 + kSlot;
        // With 8-byte pointers the header is 32 bytes: for 25 characters cbItem is 34 and nFit is
        // 480 / 34 = 14, which leaves 4 free bytes.
        const int nFit = (512 - kHeader) / cbItem;
        List l;
        std::vector<std::string> want;
        for (int i = 0; i < nFit; ++i) {
            std::string s(static_cast<std::size_t>(cch), static_cast<char>('a' + i % 26));
            // Append returns the new item's index.
            ASSERT_EQ(QLIBCSzListAppend(&l.p, s.c_str()), i);
            want.push_back(s);
        }
        EXPECT_EQ(l.p->cbTotal, 512);
        EXPECT_EQ(l.p->cbFree, 512 - kHeader - nFit * cbItem);
        std::string last(static_cast<std::size_t>(cch), 'Z');
        ASSERT_EQ(QLIBCSzListAppend(&l.p, last.c_str()), nFit);
        want.push_back(last);
        // One string past nFit must double the block exactly once, not grow it by the string's
        // size.
        EXPECT_EQ(l.p->cbTotal, 1024);
        EXPECT_EQ(l.p->cbFree, 1024 - kHeader - (nFit + 1) * cbItem);
        EXPECT_EQ(l.Items(), want);
        ExpectConsistent(l.p);
    }
    // On the appliance's 4-byte pointers the rule above gives these figures:
    // 488 free bytes in an empty list, sixteen strings of 25 characters in 512
    // bytes, 490 free bytes after the seventeenth has doubled the block.
    if (kSlot == 4) {
        const int cbItem = 25 + 1 + kSlot;
        EXPECT_EQ(512 - kHeader, 488);
        EXPECT_EQ((512 - kHeader) / cbItem, 16);
        EXPECT_EQ(1024 - kHeader - 17 * cbItem, 490);
    }
}

TEST(SzListInsert, ALongStringDoublesUntilItFits) {
    List l;
    std::string s(1500, 'q');
    ASSERT_EQ(QLIBCSzListAppend(&l.p, s.c_str()), 0);
    // 1500 characters need 1501 bytes plus a slot; 512 and 1024 bytes are too small, so the block
    // doubles twice to 2048.
    EXPECT_EQ(l.p->cbTotal, 2048);
    EXPECT_EQ(l.p->cbFree, 2048 - kHeader - (1501 + kSlot));
    EXPECT_EQ(l.Items(), std::vector<std::string>{s});
    ExpectConsistent(l.p);
}

TEST(SzListInsert, PositionsAndPlaceholders) {
    List l;
    // Inserting past the end fills indexes 0 to 2 with placeholders.
    EXPECT_EQ(QLIBCSzListInsert(&l.p, 3, "x"), 3);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"", "", "", "x"}));
    // "x" costs two bytes with its NUL; the placeholders take one slot each but no string bytes.
    EXPECT_EQ(l.p->cbFree, 512 - kHeader - (2 + 4 * kSlot));
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), -1) << "a placeholder is never found";
    EXPECT_EQ(QLIBCSzListFind(l.p, "x"), 3);
    // Placeholders survive growth as placeholders.
    ASSERT_EQ(QLIBCSzListAppend(&l.p, std::string(600, 'g').c_str()), 4);
    EXPECT_EQ(l.p->cbTotal, 1024);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(QLIBCSzListGet(l.p, i), l.p->pszEmpty);
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), -1);
    ExpectConsistent(l.p);

    List m;
    QLIBCSzListAppend(&m.p, "a");
    QLIBCSzListAppend(&m.p, "b");
    // Traced: [a,b] becomes [x,a,b], then [x,a,y,b], then [p,x,a,y,b]; index 5 then appends, and
    // index 7 leaves a placeholder at 6.
    EXPECT_EQ(QLIBCSzListInsert(&m.p, 0, "x"), 0);
    EXPECT_EQ(QLIBCSzListInsert(&m.p, 2, "y"), 2);
    EXPECT_EQ(QLIBCSzListPrepend(&m.p, "p"), 0);
    EXPECT_EQ(QLIBCSzListInsert(&m.p, 5, "end"), 5); // at nItem: an append
    EXPECT_EQ(QLIBCSzListInsert(&m.p, 7, "past"), 7);
    EXPECT_EQ(m.Items(), (std::vector<std::string>{"p", "x", "a", "y", "b", "end", "", "past"}));
    ExpectConsistent(m.p);
}

TEST(SzListInsert, BadArgumentsAndImpossibleSizes) {
    List l;
    QLIBCSzListAppend(&l.p, "a");
    QLIBCSZLIST *pNull = nullptr;
    struct Case {
        QLIBCSZLIST **pp;
        int idx;
        const char *sz;
        int iCode;
    } cases[] = {
        {nullptr, 0, "x", QLIBC_ERR_BAD_PARAMETERS},
        {&pNull, 0, "x", QLIBC_ERR_BAD_PARAMETERS},
        {&l.p, 0, nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {&l.p, -1, "x", QLIBC_ERR_BAD_PARAMETERS},
        // An index whose slots no countable block could hold fails at once,
        // without overflowing the counts or growing the list.
        {&l.p, INT_MAX, "x", QLIBC_ERR_OUT_OF_MEMORY},
        {&l.p, INT_MAX / kSlot, "x", QLIBC_ERR_OUT_OF_MEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.idx);
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCSzListInsert(c.pp, c.idx, c.sz), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
    }
    // The failed calls left the block size and the single item unchanged.
    EXPECT_EQ(l.p->cbTotal, 512);
    EXPECT_EQ(l.Items(), std::vector<std::string>{"a"});
    EXPECT_EQ(QLIBCSzListAppend(nullptr, "x"), -1);
    EXPECT_EQ(QLIBCSzListAppend(&pNull, "x"), -1);
    EXPECT_EQ(QLIBCSzListPrepend(&l.p, nullptr), -1);
    // Only the last call's code is checked here: the null string given to Prepend.
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// Adding an item of the list to the same list while the block grows: the
// string must be copied before the old block is freed (the sanitizer build
// reports a read of freed memory otherwise).
TEST(SzListInsert, ItemOfTheSameListDuringGrowth) {
    List l;
    std::string first(100, 'f');
    QLIBCSzListAppend(&l.p, first.c_str());
    int n = 1;
    // Filling until one more 100-character string cannot fit forces the next append to grow the
    // block.
    while (l.p->cbFree >= 101 + kSlot) {
        QLIBCSzListAppend(&l.p, std::string(100, 'a').c_str());
        ++n;
    }
    ASSERT_EQ(l.p->cbTotal, 512);
    // The argument points into the block that growth replaces, so it has to be read before that
    // block is released.
    ASSERT_EQ(QLIBCSzListAppend(&l.p, QLIBCSzListGet(l.p, 0)), n);
    EXPECT_EQ(l.p->cbTotal, 1024);
    EXPECT_EQ(QLIBCSzListGet(l.p, n), first);
    while (l.p->cbFree >= 101 + kSlot)
        QLIBCSzListAppend(&l.p, std::string(100, 'b').c_str());
    // The same case for Insert, at index 1 in the 1024-byte block, which doubles again to 2048.
    ASSERT_EQ(QLIBCSzListInsert(&l.p, 1, QLIBCSzListGet(l.p, n)), 1);
    EXPECT_EQ(l.p->cbTotal, 2048);
    EXPECT_EQ(QLIBCSzListGet(l.p, 1), first);
    ExpectConsistent(l.p);
}

TEST(SzListRemove, ItemsAndSlots) {
    List l;
    for (const char *s : {"a", "b", "c"})
        QLIBCSzListAppend(&l.p, s);
    int cbFree = l.p->cbFree;
    // Removal frees only the item's slot, so cbFree rises by kSlot and the string's bytes stay
    // where they were.
    char *szB = QLIBCSzListRemove(l.p, 1);
    ASSERT_NE(szB, nullptr);
    EXPECT_STREQ(szB, "b") << "the string stays in the block";
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(l.p->cbFree, cbFree + kSlot);
    ExpectConsistent(l.p);
    EXPECT_STREQ(QLIBCSzListRemoveLast(l.p), "c");
    EXPECT_STREQ(QLIBCSzListRemoveFirst(l.p), "a");
    EXPECT_EQ(l.p->nItem, 0);

    struct Case {
        const char *szWhat;
        char *pResult;
    };
    QLIBCErrorSet(0, nullptr, 0);
    // All five calls run before the loop; the error code checked after it was set by the last of
    // them, the null list given to RemoveLast.
    for (const Case &c : {Case{"first of empty", QLIBCSzListRemoveFirst(l.p)},
                          Case{"last of empty", QLIBCSzListRemoveLast(l.p)},
                          Case{"index 0 of empty", QLIBCSzListRemove(l.p, 0)},
                          Case{"null list", QLIBCSzListRemoveFirst(nullptr)},
                          Case{"null list last", QLIBCSzListRemoveLast(nullptr)}}) {
        EXPECT_EQ(c.pResult, nullptr) << c.szWhat;
    }
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    QLIBCSzListAppend(&l.p, "z");
    // Index 1 equals nItem: unlike Insert, Remove treats it as out of range.
    EXPECT_EQ(QLIBCSzListRemove(l.p, 1), nullptr);
    EXPECT_EQ(QLIBCSzListRemove(l.p, -1), nullptr);
    EXPECT_EQ(l.Items(), std::vector<std::string>{"z"});
}

TEST(SzListGet, OutOfRange) {
    List l;
    QLIBCSzListAppend(&l.p, "a");
    for (int idx : {-1, 1, 100}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCSzListGet(l.p, idx), nullptr) << idx;
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(QLIBCSzListGet(nullptr, 0), nullptr);
}

TEST(SzListReset, EmptiesAndReusesTheWholeBlock) {
    List l;
    l.p->sortMode = QLIBC_SZLIST_SORTED;
    // Thirty strings of 21 bytes plus a slot each do not fit in 512 bytes, so the block has grown
    // before the reset.
    for (int i = 0; i < 30; ++i)
        QLIBCSzListAppend(&l.p, std::string(20, 'r').c_str());
    int cbTotal = l.p->cbTotal;
    ASSERT_GT(cbTotal, 512);
    QLIBCSzListReset(l.p);
    EXPECT_EQ(l.p->nItem, 0);
    EXPECT_EQ(l.p->cbTotal, cbTotal);
    EXPECT_EQ(l.p->cbFree, cbTotal - kHeader);
    // Reset keeps the grown block and the sort mode; only the items and strings go.
    EXPECT_EQ(l.p->sortMode, QLIBC_SZLIST_SORTED);
    ASSERT_EQ(QLIBCSzListAppend(&l.p, "new"), 0);
    // With the whole block free again, "new" and its NUL take the last four bytes, so its
    // terminator is the byte pszEmpty points at.
    EXPECT_EQ(QLIBCSzListGet(l.p, 0), reinterpret_cast<char *>(l.p) + cbTotal - 4);
    ExpectConsistent(l.p);
}

TEST(SzListFind, UnsortedAndByteSorted) {
    List l;
    for (const char *s : {"b", "a", "b", ""})
        QLIBCSzListAppend(&l.p, s);
    // An unsorted search returns the first of duplicate items.
    EXPECT_EQ(QLIBCSzListFind(l.p, "b"), 0);
    EXPECT_EQ(QLIBCSzListFind(l.p, "a"), 1);
    EXPECT_EQ(QLIBCSzListFind(l.p, ""), 3) << "a stored empty string is an item";
    EXPECT_EQ(QLIBCSzListFind(l.p, "c"), -1);
    EXPECT_EQ(QLIBCSzListFind(nullptr, "a"), -1);
    EXPECT_EQ(QLIBCSzListFind(l.p, nullptr), -1);

    List s;
    s.p->sortMode = QLIBC_SZLIST_SORTED;
    for (const char *x : {"m", "c", "x", "a", "Z", "m"})
        QLIBCSzListInsert(&s.p, 0, x); // the index is ignored when sorted
    // Byte order puts "Z" before the lower-case letters, and both "m" items are kept.
    EXPECT_EQ(s.Items(), (std::vector<std::string>{"Z", "a", "c", "m", "m", "x"}));
    EXPECT_EQ(QLIBCSzListFind(s.p, "c"), 2);
    EXPECT_EQ(QLIBCSzListFind(s.p, "b"), -1);
    int r = QLIBCSzListBSearch(s.p, s.p->nItem - 1, 0, "b", 0);
    // "b" belongs between "a" at 1 and "c" at 2, so the insertion point is 2 and the result is ~2,
    // which is -3.
    EXPECT_EQ(r, ~2) << "the complement of the insertion point";
    // A first bound of -1 gives -1, that is ~0.
    EXPECT_EQ(QLIBCSzListBSearch(s.p, -1, 0, "b", 0), -1);
}

TEST(SzListDump2Str, JoinsWithinTheBuffer) {
    List ab;
    QLIBCSzListAppend(&ab.p, "a");
    QLIBCSzListAppend(&ab.p, "b");
    List empty;
    struct Case {
        const QLIBCSZLIST *p;
        const char *szSep;
        int cb;
        int iResult;
        const char *szText;
    } cases[] = {
        {ab.p, ",", 4, 3, "a,b"}, {ab.p, ",", 3, -1, "a"},       {ab.p, ",", 1, -1, ""},
        {ab.p, "", 3, 2, "ab"},   {ab.p, " - ", 16, 5, "a - b"}, {empty.p, ",", 1, 0, ""},
        {ab.p, ", ", 4, -1, "a"}, {ab.p, ", ", 5, 4, "a, b"},
    };
    // The result is the joined length without the NUL; when the text does not fit, only whole
    // items are kept, with no trailing separator: "a,b" needs 4 bytes, so 3 bytes hold just "a".
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "sep [" << c.szSep << "] size " << c.cb);
        char szBuf[16];
        // Filling with '@' shows that a NUL is written in every case, failures included.
        std::memset(szBuf, '@', sizeof szBuf);
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCSzListDump2Str(c.p, c.szSep, szBuf, c.cb), c.iResult);
        EXPECT_STREQ(szBuf, c.szText);
        if (c.iResult == -1) {
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OUTPUT_TOO_SMALL);
        }
    }
    char szBuf[4];
    // A size of zero or below is a bad parameter, not a buffer that is too small.
    for (int cb : {0, -1}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCSzListDump2Str(ab.p, ",", szBuf, cb), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(QLIBCSzListDump2Str(nullptr, ",", szBuf, 4), -1);
    EXPECT_EQ(QLIBCSzListDump2Str(ab.p, nullptr, szBuf, 4), -1);
    EXPECT_EQ(QLIBCSzListDump2Str(ab.p, ",", nullptr, 4), -1);
}

} // namespace
