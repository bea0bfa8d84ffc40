// Line matching in files and the enumeration of directories and sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "temp_files.hpp"
#include "qlibc.h"

namespace {

using qtest::TempDir;
using qtest::WriteAll;

// Short aliases for the match flag bits, so the case table fits. They are combined with | in the
// cases.
constexpr int P = QLIBC_MATCH_PREFIX;
constexpr int S = QLIBC_MATCH_SUFFIX;

// The cases show the rules. P requires the pattern at the start of the line. S requires it at the
// end, where one trailing \n is ignored but \r\n is not. With neither flag the pattern may stand
// anywhere. Matching is case-sensitive. An empty pattern matches any non-comment line, including
// an empty one.
TEST(FileLineMatch, PrefixSuffixAndAnywhere) {
    struct Case {
        const char *szLine;
        const char *szPattern;
        int flags;
        int iMatch;
    } cases[] = {
        {"abc", "ab", P, 1},
        {"xabc", "ab", P, 0},
        {"xaby", "ab", 0, 1},
        {"xay", "ab", 0, 0},
        {"abc", "bc", S, 1},
        {"abc\n", "bc", S, 1},
        {"abc\r\n", "bc", S, 0},
        {"a\nbc\n", "a", S, 0},  // the end is the last newline
        {"bc", "abc", S, 0},     // longer than the line
        {"abc", "ab", P | S, 1}, // only the prefix test is made
        {"abc", "bc", P | S, 0},
        {"#abc", "abc", 0, 0}, // comment lines never match
        {";abc", "", 0, 0},
        {"abc", "", 0, 1},
        {"abc", "", P, 1},
        {"abc", "", S, 1},
        {"", "", 0, 1},
        {"ABC", "abc", 0, 0},
        {"abc", "b", QLIBC_ENUM_DIR | QLIBC_ENUM_FILE, 1}, // listing bits are ignored
    };
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCFileLineMatch(c.szLine, c.szPattern, c.flags), c.iMatch)
            << "[" << c.szLine << "] [" << c.szPattern << "] flags " << c.flags;

    // A null line, a null pattern or negative flags return 0 and set the bad-parameters error. A 0
    // alone therefore does not tell no match from an error; the error code does.
    for (auto args : {std::make_tuple<const char *, const char *, int>(nullptr, "a", 0),
                      std::make_tuple<const char *, const char *, int>("a", nullptr, 0),
                      std::make_tuple<const char *, const char *, int>("a", "a", -1)}) {
        // Cleared first so that the error code checked next comes from this call.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileLineMatch(std::get<0>(args), std::get<1>(args), std::get<2>(args)), 0);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
}

// Owns a list for one test and frees it on destruction. Callees take &p and may change p, so the
// destructor frees whatever p points to at that time.
struct ListOwner {
    QLIBCSZLIST *p = QLIBCSzListAlloc(512);
    ~ListOwner() { QLIBCSzListFree(p); }
    // Copies the items from index from onward and sorts them, because directory listing order is
    // not defined.
    std::vector<std::string> Sorted(int from = 0) const {
        std::vector<std::string> v;
        for (int i = from; i < p->nItem; ++i)
            v.push_back(QLIBCSzListGet(p, i));
        std::sort(v.begin(), v.end());
        return v;
    }
};

// A directory with a file, a subdirectory, a FIFO, a socket, links to a file
// and a directory, a broken link and a comment-like name.
struct EnumFixture : testing::Test {
    TempDir dir;
    void SetUp() override {
        ASSERT_TRUE(WriteAll(dir / "a.cfg", "x"));
        ASSERT_TRUE(WriteAll(dir / "B.CFG", "x"));
        ASSERT_TRUE(WriteAll(dir / "#c.cfg", "x"));
        ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "sub.cfg").c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo((dir / "pipe.cfg").c_str(), 0600), 0);
        // The link targets are relative, so they resolve against the temporary directory.
        ASSERT_EQ(::symlink("a.cfg", (dir / "file-link").c_str()), 0);
        ASSERT_EQ(::symlink("sub", (dir / "dir-link").c_str()), 0);
        ASSERT_EQ(::symlink("none", (dir / "broken.cfg").c_str()), 0);
        // Binding creates a socket node at sock.cfg. Closing the descriptor leaves that node in
        // place for the listing.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = dir / "sock.cfg";
        // sun_path has a fixed size, so the path and its terminating NUL must fit before strcpy.
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
};

// FILE lists regular files and links to them; DIR lists directories and links to them; 0 lists
// both. The FIFO, the socket and the broken link are never listed. "#c.cfg" is listed when no
// pattern is given.
TEST_F(EnumFixture, KindsAndPatterns) {
    using V = std::vector<std::string>;
    struct Case {
        const char *szPattern;
        int flags;
        V names;
    } cases[] = {
        {nullptr, QLIBC_ENUM_FILE, V{"#c.cfg", "B.CFG", "a.cfg", "file-link"}},
        {nullptr, QLIBC_ENUM_DIR, V{"dir-link", "sub", "sub.cfg"}},
        {nullptr, 0, V{"#c.cfg", "B.CFG", "a.cfg", "dir-link", "file-link", "sub", "sub.cfg"}},
        {".cfg", QLIBC_ENUM_FILE | S, V{"a.cfg"}}, // "#c.cfg" never passes a pattern
        {"sub", P, V{"sub", "sub.cfg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.szPattern ? c.szPattern : "(none)") << " flags " << c.flags);
        ListOwner l;
        // The return value is the list's item count after the call, which equals the names added
        // here because the list starts empty.
        EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), c.szPattern, &l.p, c.flags),
                  static_cast<int>(c.names.size()));
        EXPECT_EQ(l.Sorted(), c.names);
    }
}

TEST_F(EnumFixture, AppendsToWhatTheListHolds) {
    ListOwner l;
    QLIBCSzListAppend(&l.p, "one");
    QLIBCSzListAppend(&l.p, "two");
    // Existing items stay in front. The return value is the total count: 2 items already held plus
    // 3 directories gives 5.
    EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), nullptr, &l.p, QLIBC_ENUM_DIR), 5);
    EXPECT_STREQ(QLIBCSzListGet(l.p, 0), "one");
    EXPECT_STREQ(QLIBCSzListGet(l.p, 1), "two");
}

// Rejected inputs are a null directory, a null list pointer, a pointer to a null list and negative
// flags. A missing directory is an open failure.
TEST(FileEnumDir, Failures) {
    ListOwner l;
    QLIBCSZLIST *pNull = nullptr;
    struct Case {
        const char *szDir;
        QLIBCSZLIST **pp;
        int flags;
        int iCode;
    } cases[] = {
        {nullptr, &l.p, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"/", nullptr, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"/", &pNull, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"/", &l.p, -1, QLIBC_ERR_BAD_PARAMETERS},
        {"/nonexistent-dir", &l.p, 0, QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileEnumDir(c.szDir, nullptr, c.pp, c.flags), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
    }
    // Failing calls leave the shared list empty.
    EXPECT_EQ(l.p->nItem, 0);
}

// A header starts with [ at its first byte. The name runs to the last ], and only whitespace may
// follow it. An empty name is accepted.
TEST(FileLineIsSection, Headers) {
    struct Case {
        std::string line;
        int iResult;
    } cases[] = {
        {"[main]\n", 1},   {"[ a b ]", 1}, {"[a]b]", 1}, {"[]", 1},   {"[x]\r\n", 1},
        {"[x] \t\f\v", 1}, {"[a] x", 0},   {" [a]", 0},  {"[abc", 0}, {"[", 0},
        {"]", 0},          {"", 0},        {"x[a]", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCFileLineIsSection(c.line.c_str(), static_cast<int>(c.line.size())),
                  c.iResult)
            << "[" << c.line << "]";
    // With length 3 only "[a]" is examined, so the trailing xyz is never seen.
    EXPECT_EQ(QLIBCFileLineIsSection("[a]xyz", 3), 1) << "only the first bytes count";
    EXPECT_EQ(QLIBCFileLineIsSection(nullptr, 3), 0);
}

// 7 is the list's total: "before" plus six headers. Names keep inner spaces, run to the last ],
// drop the \r\n, and the last line counts without a newline. The comment line and the quoted line
// are not headers.
TEST(FileEnumSection, NamesOfTheSectionLines) {
    TempDir dir;
    std::string path = dir / "table";
    ASSERT_TRUE(WriteAll(path, "[main]\nk=v\n[ a b ]\n[a]b]\n[]\n[x]\r\n[a] x\n [y]\n[abc\n"
                               "#[c]\n\"[q]\"\n[last]"));
    ListOwner l;
    QLIBCSzListAppend(&l.p, "before");
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &l.p), 7);
    std::vector<std::string> names;
    for (int i = 0; i < l.p->nItem; ++i)
        names.push_back(QLIBCSzListGet(l.p, i));
    EXPECT_EQ(names, (std::vector<std::string>{"before", "main", " a b ", "a]b", "", "x", "last"}));
}

TEST(FileEnumSection, LongLines) {
    TempDir dir;
    ListOwner l;
    // A long line that is not a header is skipped.
    std::string path = dir / "long-text";
    // A 5002-byte line that is not a header is skipped rather than failing the call, so only [s]
    // counts.
    ASSERT_TRUE(WriteAll(path, "k=" + std::string(5000, 'x') + "\n[s]\n"));
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &l.p), 1);
    // A header line of 1024 bytes or more (its newline counted) fails; one
    // of 1023 bytes is taken.
    for (std::size_t cb : {1023u, 1024u, 3000u}) {
        SCOPED_TRACE(cb);
        // Builds a header of exactly cb bytes: [ plus cb-3 letters plus ] plus newline. For cb =
        // 1024 that is 1021 letters.
        std::string line = "[" + std::string(cb - 3, 'n') + "]\n";
        ASSERT_EQ(line.size(), cb);
        ASSERT_TRUE(WriteAll(path, "[first]\n" + line));
        ListOwner m;
        int r = QLIBCFileEnumSection(path.c_str(), &m.p);
        // 2 is "first" plus the long name; -1 means the call failed on the long header.
        EXPECT_EQ(r, cb < 1024 ? 2 : -1);
        EXPECT_STREQ(QLIBCSzListGet(m.p, 0), "first") << "what was appended before stays";
        if (cb < 1024) {
            EXPECT_EQ(std::string(QLIBCSzListGet(m.p, 1)), std::string(cb - 3, 'n'));
        }
    }
}

TEST(FileEnumSection, OpenStreamFromWhereItStands) {
    TempDir dir;
    std::string path = dir / "table";
    ASSERT_TRUE(WriteAll(path, "[skipped]\n[lun1]\nk=v\n[lun2]\n"));
    // Mode "re" opens the file for reading with close-on-exec set.
    FILE *f = std::fopen(path.c_str(), "re");
    ASSERT_NE(f, nullptr);
    char line[64];
    // One fgets consumes "[skipped]\n", so the enumeration starts at [lun1].
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    ListOwner l;
    EXPECT_EQ(QLIBCFileEnumSectionStream(f, &l.p), 2);
    EXPECT_STREQ(QLIBCSzListGet(l.p, 0), "lun1");
    EXPECT_STREQ(QLIBCSzListGet(l.p, 1), "lun2");
    // The stream is the caller's: still open, at its end.
    EXPECT_EQ(std::fgetc(f), EOF);
    EXPECT_EQ(std::fclose(f), 0);
    QLIBCErrorSet(0, nullptr, 0);
    // A null stream is rejected with the bad-parameters error.
    EXPECT_EQ(QLIBCFileEnumSectionStream(nullptr, &l.p), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

TEST(FileEnumSection, Failures) {
    ListOwner l;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileEnumSection(nullptr, &l.p), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    // A null list pointer is rejected even with a path that may exist.
    EXPECT_EQ(QLIBCFileEnumSection("/etc/hostname", nullptr), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    // A missing file is an open failure, not bad parameters.
    EXPECT_EQ(QLIBCFileEnumSection("/nonexistent-dir/table", &l.p), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPEN_FAILED);
}

} // namespace
