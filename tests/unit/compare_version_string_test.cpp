// Comparison of dotted version texts: numbers, pre-release words, missing
// and trailing components, and the length the comparison looks at.
#include <gtest/gtest.h>

#include <string>

#include "modes/on_disk.h"

namespace {

struct Pair {
    const char *szA;
    const char *szB;
    int iExpect;
};

TEST(CompareVersionString, TableOfPairs) {
    const std::string kLong5 = std::string(31, '1') + ".5";
    const std::string kLong4 = std::string(31, '1') + ".4";
    const Pair kPairs[] = {
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        {nullptr, nullptr, 0},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"6.1", "6.0.2", 1},
        {"6.0.2", "6.1", -1},
        {"6.0", "6.0rc", 0}, // a component starting with a number takes that number
        {"1.beta", "1.rc", -1},
        {"1.rc", "1.beta", 1},
        {"1.alpha", "1.beta", -1},
        {"1.alpha", "1.0", -1},
        {"1.RC", "1.0", -1}, // the words are compared without case
        {"1.Beta", "1.beta", 0},
        {"1.x", "1.0", 0}, // any other word counts 0
        {"1", "1.0", -1},
        {"1.0", "1", 1},
        {"1.", "1.0", 0},
        {"1.0", "1.", 0},
        {"1.", "1.", 0},
        {"1..2", "1.0.2", 0},
        {"10.2", "9.30", 1},
        {"6.2.0", "6.2", 1},
        {"7.0", "7.0", 0},
        // Only the first 31 characters count.
        {kLong5.c_str(), kLong4.c_str(), 0},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.2", "1.2.3.4.5.6.7.8.9.10.11.12.13.1", 1},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.9", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.1", 0},
    };
    for (const auto &p : kPairs)
        EXPECT_EQ(UPDTCompareVersionString(p.szA, p.szB), p.iExpect)
            << (p.szA ? p.szA : "NULL") << " vs " << (p.szB ? p.szB : "NULL");
}

} // namespace
