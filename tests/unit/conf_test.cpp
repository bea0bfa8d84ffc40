// Capability queries read /etc.defaults and leave markers in /tmp: every case
// runs in the sandbox's own root, and each "process" of a case is a fresh
// child, since the answers are cached per process.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "qlibc.h"

namespace {

using qtest::Exists;
using qtest::WriteAll;

// Each case gets a fresh sandbox, so answers cached in one case cannot leak into the next.
TEST(ConfKeyIsYes, ValuesAndCachedQueries) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szValueLine; // line for every key, or nullptr for no file
        int iKeyIsYes;           // QLIBCConfKeyIsYes of each key
        int iUart2;              // QLIBCConfSupportUart2: lower-case yes only
    } cases[] = {
        {"yes", 1, 1},     {"YES", 1, 0},  {"Yes", 1, 0},
        {"\"yes\"", 1, 1},                             // the reader removes the quotes
        {"  yes  ", 1, 1}, {"yes1", 0, 0},             // longer than four characters
        {"yess", 0, 0},    {"no", 0, 0},   {"", 0, 0}, // no value
        {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szValueLine ? c.szValueLine : "(no file)");
        qtest::Sandbox box;
        box.Mkdir("etc.defaults");
        qtest::Result out = box.Run([&] {
            if (c.szValueLine != nullptr) {
                std::string v = c.szValueLine;
                // One value for all four keys lets a single row check every query; with a null
                // line no file is written, so that row covers a missing file.
                if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=" + v + "\nusbvantage=" + v +
                                                       "\nsupportuart2=" + v +
                                                       "\nsupport_emmc_boot=" + v + "\n"))
                    FAIL() << "cannot write the platform file";
            }
            // Here "YES" and "Yes" count as yes, while the uart2 query below accepts only the
            // lower-case word.
            EXPECT_EQ(QLIBCConfKeyIsYes("support_emmc_boot"), c.iKeyIsYes);
            EXPECT_EQ(QLIBCConfSupportRaid(), c.iKeyIsYes);
            EXPECT_EQ(QLIBCConfIsUsbvantage(), c.iKeyIsYes);
            EXPECT_EQ(QLIBCConfSupportUart2(), c.iUart2);
            // A null key and a key not in the file answer 0 in every row, even when every listed
            // key is "yes".
            EXPECT_EQ(QLIBCConfKeyIsYes(nullptr), 0);
            EXPECT_EQ(QLIBCConfKeyIsYes("absent"), 0);
        });
        // Failed expectations inside the child reach the parent only through out.ok, and Dump is
        // printed with them.
        EXPECT_TRUE(out.ok) << out.Dump();
    }
}

TEST(ConfKeyIsYes, AnswersStayForTheProcessButTheUncachedQueryFollowsTheFile) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=yes\nusbvantage=no\nsupportuart2=yes\n"
                                           "support_emmc_boot=yes\n"))
            FAIL() << "cannot write the platform file";
        EXPECT_EQ(QLIBCConfSupportRaid(), 1);
        EXPECT_EQ(QLIBCConfIsUsbvantage(), 0);
        EXPECT_EQ(QLIBCConfSupportUart2(), 1);
        EXPECT_EQ(QLIBCConfKeyIsYes("support_emmc_boot"), 1);
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=no\nusbvantage=yes\nsupportuart2=no\n"
                                           "support_emmc_boot=no\n"))
            FAIL() << "cannot rewrite the platform file";
        // The three fixed queries keep the answers of their first call after the rewrite, while
        // QLIBCConfKeyIsYes reads the file again and goes from 1 to 0.
        EXPECT_EQ(QLIBCConfSupportRaid(), 1);
        EXPECT_EQ(QLIBCConfIsUsbvantage(), 0);
        EXPECT_EQ(QLIBCConfSupportUart2(), 1);
        EXPECT_EQ(QLIBCConfKeyIsYes("support_emmc_boot"), 0);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

// Each row gives the markers present before the call, the expected answer and which markers exist
// afterwards. A yes marker gives 1 whatever the file says, a no marker gives 0, and with both the
// answer is 1 and both stay. Without markers, "yes" in any case leaves the yes marker, and every
// other file, including a missing one, leaves the no marker.
TEST(ConfSupportDualHead, MarkersDecideAndAreLeftBehind) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szPlatform; // nullptr: no platform file
        bool blYesMarker, blNoMarker;
        int iAnswer;
        bool blYesAfter, blNoAfter;
    } cases[] = {
        {"support_dual_head=yes\n", false, false, 1, true, false},
        {"support_dual_head=YES\n", false, false, 1, true, false},
        {"support_dual_head=no\n", false, false, 0, false, true},
        {"other=1\n", false, false, 0, false, true},
        {nullptr, false, false, 0, false, true},
        {"support_dual_head=no\n", true, false, 1, true, false},
        {"support_dual_head=yes\n", false, true, 0, false, true},
        {"support_dual_head=no\n", true, true, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.szPlatform ? c.szPlatform : "(no file)")
                                        << " markers " << c.blYesMarker << c.blNoMarker);
        qtest::Sandbox box;
        box.Mkdir("etc.defaults");
        qtest::Result out = box.Run([&] {
            if (c.szPlatform && !WriteAll(QLIBC_CONF_DEFAULTS, c.szPlatform))
                FAIL() << "cannot write the platform file";
            // The return of WriteAll is not checked for markers; a marker that failed to appear
            // shows up in the expectations below.
            if (c.blYesMarker)
                WriteAll(QLIBC_DUAL_HEAD_MARKER, "");
            if (c.blNoMarker)
                WriteAll(QLIBC_NOT_DUAL_HEAD_MARKER, "");
            EXPECT_EQ(QLIBCConfSupportDualHead(), c.iAnswer);
            EXPECT_EQ(Exists(QLIBC_DUAL_HEAD_MARKER), c.blYesAfter);
            EXPECT_EQ(Exists(QLIBC_NOT_DUAL_HEAD_MARKER), c.blNoAfter);
        });
        EXPECT_TRUE(out.ok) << out.Dump();
    }
}

// The cached answer holds within a process; a removed marker changes the
// answer only for later processes.
TEST(ConfSupportDualHead, CacheAndMarkersAcrossProcesses) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=yes\n"))
            FAIL() << "cannot write the platform file";
        // Each process is a child of its own.
        qtest::Sandbox one(qtest::Sandbox::View::Host);
        EXPECT_TRUE(one.Run([] {
                           // First process: the file says yes, so the answer is 1. After the
                           // marker is removed and the file changed, the cached 1 stays and no
                           // marker is created again.
                           EXPECT_EQ(QLIBCConfSupportDualHead(), 1);
                           ::unlink(QLIBC_DUAL_HEAD_MARKER);
                           WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=no\n");
                           EXPECT_EQ(QLIBCConfSupportDualHead(), 1);
                           EXPECT_TRUE(!Exists(QLIBC_DUAL_HEAD_MARKER));
                       })
                        .ok);
        EXPECT_TRUE(one.Run([] {
                           // Second process: no marker exists and the file says no, so the answer
                           // is 0 and the no marker is left behind.
                           EXPECT_EQ(QLIBCConfSupportDualHead(), 0);
                           EXPECT_TRUE(Exists(QLIBC_NOT_DUAL_HEAD_MARKER));
                           // Now the marker decides, whatever the file says.
                           WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=yes\n");
                       })
                        .ok);
        // Third process: the no marker from the second process decides, so the answer stays 0
        // although the file says yes again.
        EXPECT_TRUE(one.Run([] { EXPECT_EQ(QLIBCConfSupportDualHead(), 0); }).ok);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

// A link planted at the marker's fixed name is not followed: the answer
// stands and nothing is created where the link points.
TEST(ConfSupportDualHead, PlantedLinkAtTheMarkerIsNotFollowed) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        // The file says no, so the call would leave the no marker, but a symbolic link to a name
        // inside /etc.defaults already stands at that marker's path.
        WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=no\n");
        if (::symlink("/etc.defaults/victim", QLIBC_NOT_DUAL_HEAD_MARKER) != 0)
            FAIL() << "symlink failed";
        EXPECT_EQ(QLIBCConfSupportDualHead(), 0);
        // A missing victim shows that the marker was not written through the link.
        EXPECT_TRUE(!Exists("/etc.defaults/victim"));
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

} // namespace
