// The text pieces of the pre-update check: the package's template, the
// bound of the reason and the reading of whole texts.
#include <gtest/gtest.h>

#include <string>

#include "modes/pre_update_check.hpp"
#include "temp_files.hpp"

namespace {

using namespace updt::precheck;

TEST(PreUpdateCheckText, TemplateIsNeverAFormat) {
    struct Case {
        const char *szTemplate;
        const char *szExpected;
    } const cases[] = {
        {"Update to %s first.", "Update to QOM 6.0 first."},
        {"%s", "QOM 6.0"},
        {"%n%s%s", "%nQOM 6.0%s"},
        {"100%% %d %s %s", "100%% %d QOM 6.0 %s"},
        {"no placeholder %", "no placeholder %"},
        {"", ""},
        {"<a href=\"x\">%s</a>", "<a href=\"x\">QOM 6.0</a>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FillTemplate(c.szTemplate, "QOM 6.0"), c.szExpected) << c.szTemplate;
}

TEST(PreUpdateCheckText, ReasonBoundNeverCutsATag) {
    EXPECT_EQ(BoundReason("<b>short</b>"), "<b>short</b>");
    std::string exact(kReasonLimit, 'x');
    EXPECT_EQ(BoundReason(exact), exact);
    // The cut would fall inside "<li>": the reason ends before it.
    std::string text = std::string(kReasonLimit - 2, 'x') + "<li>item</li>";
    EXPECT_EQ(BoundReason(text), std::string(kReasonLimit - 2, 'x'));
    // The cut falls between tags: kept as cut.
    text = std::string(kReasonLimit - 4, 'x') + "<br>yyyy";
    EXPECT_EQ(BoundReason(text), std::string(kReasonLimit - 4, 'x') + "<br>");
}

// The bound never leaves the first bytes of a UTF-8 character behind.
TEST(PreUpdateCheckText, ReasonBoundNeverCutsACharacter) {
    const std::string e = "\xC3\xA9";            // 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string face = "\xF0\x9F\x99\x82"; // 4 bytes
    for (const std::string &ch : {e, euro, face}) {
        for (std::size_t before = kReasonLimit - ch.size() + 1; before < kReasonLimit; ++before) {
            std::string text = std::string(before, 'x') + ch + "tail";
            EXPECT_EQ(BoundReason(text), std::string(before, 'x')) << ch.size() << " " << before;
        }
        // A character that ends exactly at the bound stays whole.
        std::string text = std::string(kReasonLimit - ch.size(), 'x') + ch + "tail";
        EXPECT_EQ(BoundReason(text), std::string(kReasonLimit - ch.size(), 'x') + ch);
    }
}

TEST(PreUpdateCheckText, TextsAreReadWhole) {
    qtest::TempDir dir;
    std::string table = dir / "strings";
    std::string longText = "<p>" + std::string(3000, 'z') + "</p>";
    ASSERT_TRUE(qtest::WriteAll(table, "short=\"<b>a</b>\"\nlong=" + longText + "\nempty=\n"));
    EXPECT_EQ(ReadText(table.c_str(), "short"), "<b>a</b>");
    EXPECT_EQ(ReadText(table.c_str(), "long"), longText);
    EXPECT_EQ(ReadText(table.c_str(), "empty"), "");
    EXPECT_EQ(ReadText(table.c_str(), "absent"), "");
    EXPECT_EQ(ReadText((dir / "none").c_str(), "short"), "");
}

} // namespace
