// Capability queries read /etc.defaults and leave markers in /tmp: every case
// runs in a private root (see isolation.hpp), and each "process" of a case is
// a fresh child, since the answers are cached per process.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "isolation.hpp"
#include "qlibc.h"

namespace {

using testutil::Report;
using testutil::RunInChild;
using testutil::RunInPrivateRoot;
using testutil::WriteAll;

bool Exists(const char *szPath) {
    struct stat st;
    return ::lstat(szPath, &st) == 0;
}

TEST(ConfKeyIsYes, ValuesAndCachedQueries) {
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
        std::string out = RunInPrivateRoot([&]() -> std::string {
            if (c.szValueLine != nullptr) {
                std::string v = c.szValueLine;
                if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=" + v + "\nusbvantage=" + v +
                                                       "\nsupportuart2=" + v +
                                                       "\nsupport_emmc_boot=" + v + "\n"))
                    return "cannot write the platform file";
            }
            Report r;
            REPORT_EQ(r, QLIBCConfKeyIsYes("support_emmc_boot"), c.iKeyIsYes);
            REPORT_EQ(r, QLIBCConfSupportRaid(), c.iKeyIsYes);
            REPORT_EQ(r, QLIBCConfIsUsbvantage(), c.iKeyIsYes);
            REPORT_EQ(r, QLIBCConfSupportUart2(), c.iUart2);
            REPORT_EQ(r, QLIBCConfKeyIsYes(nullptr), 0);
            REPORT_EQ(r, QLIBCConfKeyIsYes("absent"), 0);
            return r.text;
        });
        EXPECT_EQ(out, "");
    }
}

TEST(ConfKeyIsYes, AnswersStayForTheProcessButTheUncachedQueryFollowsTheFile) {
    std::string out = RunInPrivateRoot([]() -> std::string {
        Report r;
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=yes\nusbvantage=no\nsupportuart2=yes\n"
                                           "support_emmc_boot=yes\n"))
            return "cannot write the platform file";
        REPORT_EQ(r, QLIBCConfSupportRaid(), 1);
        REPORT_EQ(r, QLIBCConfIsUsbvantage(), 0);
        REPORT_EQ(r, QLIBCConfSupportUart2(), 1);
        REPORT_EQ(r, QLIBCConfKeyIsYes("support_emmc_boot"), 1);
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "supportraid=no\nusbvantage=yes\nsupportuart2=no\n"
                                           "support_emmc_boot=no\n"))
            return "cannot rewrite the platform file";
        REPORT_EQ(r, QLIBCConfSupportRaid(), 1);
        REPORT_EQ(r, QLIBCConfIsUsbvantage(), 0);
        REPORT_EQ(r, QLIBCConfSupportUart2(), 1);
        REPORT_EQ(r, QLIBCConfKeyIsYes("support_emmc_boot"), 0);
        return r.text;
    });
    EXPECT_EQ(out, "");
}

TEST(ConfSupportDualHead, MarkersDecideAndAreLeftBehind) {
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
        std::string out = RunInPrivateRoot([&]() -> std::string {
            Report r;
            if (c.szPlatform && !WriteAll(QLIBC_CONF_DEFAULTS, c.szPlatform))
                return "cannot write the platform file";
            if (c.blYesMarker)
                WriteAll(QLIBC_DUAL_HEAD_MARKER, "");
            if (c.blNoMarker)
                WriteAll(QLIBC_NOT_DUAL_HEAD_MARKER, "");
            REPORT_EQ(r, QLIBCConfSupportDualHead(), c.iAnswer);
            REPORT_EQ(r, Exists(QLIBC_DUAL_HEAD_MARKER), c.blYesAfter);
            REPORT_EQ(r, Exists(QLIBC_NOT_DUAL_HEAD_MARKER), c.blNoAfter);
            return r.text;
        });
        EXPECT_EQ(out, "");
    }
}

// The cached answer holds within a process; a removed marker changes the
// answer only for later processes.
TEST(ConfSupportDualHead, CacheAndMarkersAcrossProcesses) {
    std::string out = RunInPrivateRoot([]() -> std::string {
        if (!WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=yes\n"))
            return "cannot write the platform file";
        std::string text = RunInChild([]() -> std::string {
            Report r;
            REPORT_EQ(r, QLIBCConfSupportDualHead(), 1);
            ::unlink(QLIBC_DUAL_HEAD_MARKER);
            WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=no\n");
            REPORT_EQ(r, QLIBCConfSupportDualHead(), 1);
            REPORT_TRUE(r, !Exists(QLIBC_DUAL_HEAD_MARKER));
            return r.text;
        });
        text += RunInChild([]() -> std::string {
            Report r;
            REPORT_EQ(r, QLIBCConfSupportDualHead(), 0);
            REPORT_TRUE(r, Exists(QLIBC_NOT_DUAL_HEAD_MARKER));
            // Now the marker decides, whatever the file says.
            WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=yes\n");
            return r.text;
        });
        text += RunInChild([]() -> std::string {
            Report r;
            REPORT_EQ(r, QLIBCConfSupportDualHead(), 0);
            return r.text;
        });
        return text;
    });
    EXPECT_EQ(out, "");
}

// A link planted at the marker's fixed name is not followed: the answer
// stands and nothing is created where the link points.
TEST(ConfSupportDualHead, PlantedLinkAtTheMarkerIsNotFollowed) {
    std::string out = RunInPrivateRoot([]() -> std::string {
        Report r;
        WriteAll(QLIBC_CONF_DEFAULTS, "support_dual_head=no\n");
        if (::symlink("/etc.defaults/victim", QLIBC_NOT_DUAL_HEAD_MARKER) != 0)
            return "symlink failed";
        REPORT_EQ(r, QLIBCConfSupportDualHead(), 0);
        REPORT_TRUE(r, !Exists("/etc.defaults/victim"));
        return r.text;
    });
    EXPECT_EQ(out, "");
}

} // namespace
