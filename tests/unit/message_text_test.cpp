// Paths as the message file shows them: every character that could end the
// quoted value, quote, expand or move a terminal, and every byte of no valid
// UTF-8 character, as '?'; valid UTF-8 kept; a long path cut in the middle,
// a long list counted past its first paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/message_text.hpp"

namespace {

// n question marks (a run of them in a literal would read as a trigraph).
std::string Q(std::size_t n) {
    return std::string(n, '?');
}

TEST(MessageText, PathCharactersShownOrReplaced) {
    struct Case {
        const char *what;
        std::string path;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "/share/MD0_DATA/quorb@ckup", "/share/MD0_DATA/quorb@ckup"},
        {"quoting and expansion", "/v\"1\\$x`y/b", "/v?1" + Q(2) + "x?y/b"},
        {"control characters", std::string("/v\t\r\n\x1b\x7f", 7) + std::string("\0/b", 3),
         "/v" + Q(5) + std::string("?/b")},
        {"two, three and four bytes kept", "/v\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80",
         "/v\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80"},
        {"stray bytes", "/v\x80\xBF\xFE\xFF/b", "/v" + Q(4) + "/b"},
        {"overlong", "/\xC0\xAF\xC1\xBF/\xE0\x80\xAF/\xF0\x80\x80\xAF",
         "/" + Q(4) + "/" + Q(3) + "/" + Q(4)},
        {"surrogate", "/\xED\xA0\x80", "/" + Q(3)},
        {"past U+10FFFF", "/\xF4\x90\x80\x80/\xF5\x80\x80\x80", "/" + Q(4) + "/" + Q(4)},
        {"cut short at the end", "/v\xE6\x97", "/v" + Q(2)},
        {"cut short before ASCII", "/v\xE6\x97x\xC3/", "/v" + Q(2) + "x?/"},
        {"C1 control character", "/v\xC2\x85\xC2\x9B/\xC2\xA0", "/v" + Q(2) + "/\xC2\xA0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(updt::MessagePath(c.path), c.shown);
    }
}

TEST(MessageText, LongPathKeepsItsStartAndItsEnd) {
    const std::string start = "/share/CACHEDEV1_DATA/";
    const std::string end = "/quorb@ckup";
    // Exactly at the bound: whole.
    const std::string fits =
        start + std::string(updt::kMessagePathBytes - start.size() - end.size(), 'a') + end;
    EXPECT_EQ(updt::MessagePath(fits), fits);
    // One byte more: cut, its start and end kept.
    const std::string shown = updt::MessagePath(start + std::string(4000, 'a') + "b" + end);
    EXPECT_EQ(shown.size(), updt::kMessagePathBytes);
    EXPECT_EQ(shown.rfind(start, 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - end.size() - 1), "b" + end);
    EXPECT_NE(shown.find(updt::kMessageCutMark), std::string::npos) << shown;
    EXPECT_EQ(updt::MessagePath(fits + "x").size(), updt::kMessagePathBytes);

    // Characters of two and three bytes on either side of the cut are kept
    // whole or left out whole.
    for (const std::string ch : {"\xC3\xA9", "\xE6\x97\xA5"}) {
        for (std::size_t lead = 0; lead < ch.size(); ++lead) {
            std::string path(lead, 'x');
            for (int i = 0; i < 200; ++i)
                path += ch;
            const std::string cut = updt::MessagePath(path);
            SCOPED_TRACE(cut);
            EXPECT_LE(cut.size(), updt::kMessagePathBytes);
            EXPECT_GE(cut.size(), updt::kMessagePathBytes - 2 * (ch.size() - 1));
            // Shown again, nothing changes: no character was broken.
            EXPECT_EQ(updt::MessagePath(cut), cut);
            EXPECT_EQ(cut.find('?'), std::string::npos);
            const std::size_t mark = cut.find(updt::kMessageCutMark);
            ASSERT_NE(mark, std::string::npos);
            EXPECT_EQ((cut.size() - mark - updt::kMessageCutMark.size()) % ch.size(), 0u);
        }
    }
}

TEST(MessageText, ListShowsTheFirstPathsAndCountsTheRest) {
    const std::vector<std::string> four = {"/a", "/b\"", "/c", "/d"};
    struct Case {
        std::size_t n;
        std::string shown;
    };
    const Case cases[] = {
        {0, ""},
        {1, "[/a]"},
        {2, "[/a], [/b?]"},
        {3, "[/a], [/b?], [/c]"},
        {4, "[/a], [/b?], [/c] and 1 more"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(updt::MessagePathList({four.begin(), four.begin() + c.n}), c.shown);
    }
}

// Sixty long lines full of what must not reach the message: one short line
// of plain text, its paths in the bound.
TEST(MessageText, HostileListIsOneBoundedLine) {
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i)
        paths.push_back("/v\"\n\r$`\\\x80\xFF\xC3(" + std::to_string(i) + std::string(3000, 'q') +
                        "\xE6\x97\xA5/quorb@ckup");
    const std::string list = updt::MessagePathList(paths);
    EXPECT_LE(list.size(), 3 * (updt::kMessagePathBytes + 4) + std::string(" and 57 more").size());
    EXPECT_EQ(list.substr(list.size() - 12), " and 57 more");
    EXPECT_EQ(list.rfind("[/v" + Q(9) + "(0qqq", 0), 0u) << list;
    EXPECT_NE(list.find("[/v" + Q(9) + "(2qqq"), std::string::npos) << list;
    EXPECT_EQ(list.find("(3"), std::string::npos) << list;
    for (const char c : list) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F && c != '"' && c != '\\' && c != '$' && c != '`');
    }
    EXPECT_EQ(updt::MessagePath(paths[0]).substr(updt::kMessagePathBytes - 14),
              "\xE6\x97\xA5/quorb@ckup");
}

} // namespace
