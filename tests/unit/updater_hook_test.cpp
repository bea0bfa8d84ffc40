// Update hooks: tables of rows run against an installed build in a sandboxed
// root (build gates, hard and soft rows, exit codes, crashing actions), and
// how a hook child ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "modes/updater_hook.h"
#include "sandbox.hpp"
#include "common/updater.h"

namespace {

// Each action runs in a child of its own: it leaves a file behind to show
// that it ran.
void Mark(const char *szName) {
    // Inside Run, /tmp is the sandbox's own, so each fresh Sandbox starts with no marks and the
    // test reads them back with access(F_OK).
    std::string path = std::string("/tmp/ran.") + szName;
    FILE *f = std::fopen(path.c_str(), "w");
    // A mark that cannot be created is simply missing, and the test then reports that action as
    // not having run.
    if (f != nullptr)
        std::fclose(f);
}

int OkA() {
    Mark("a");
    return 0;
}
int OkB() {
    Mark("b");
    return 0;
}
int Fail3A() {
    Mark("a");
    return 3;
}
// An exit status keeps only its low 8 bits, so 256 reaches the parent as 0 and the table case
// expects success.
int Ret256() {
    Mark("a");
    return 256;
}
// 511 is 0x1FF: its low 8 bits give 255, the code the hard pre-hook case expects back.
int Ret511() {
    Mark("a");
    return 511;
}
// The mark comes first so the test can tell that the action started before its child died.
int CrashA() {
    Mark("a");
    // No core file, and no sanitizer handler in between: the child dies of
    // the signal itself.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    // Not reached while SIGSEGV has its default action; it only gives the function its int return.
    return 0;
}

constexpr uint32_t kHard = UPDT_HOOK_HARD;
// Flags for rows the cases treat as soft: a pre-hook failure on such a row is passed over and the
// next row still runs.
constexpr uint32_t kSoft = 1;

struct HookCase {
    const char *szName;
    std::optional<std::string> version; // /etc.defaults/VERSION; nullopt: none
    // 1 runs the table as pre-hooks; 0 and other values, as the cases with 0 and 7 show, run it as
    // post-hooks.
    int blPre;
    std::vector<UPDT_HOOK> rows; // the ending row is added
    // What UPDTRunHookTable must return: 0, or the failing hard pre-hook's exit code, which is 128
    // plus the signal number when the action was killed.
    int iExpect;
    std::vector<std::string> ran;    // actions that ran, by mark
    std::vector<std::string> logs;   // patterns of lines that must be logged
    std::vector<std::string> noLogs; // patterns that must not be
};

// A quoted build number; the other cases write it bare, so both forms must read as a number.
const std::string kBuild7000 = "majorversion=\"6\"\nbuildnumber=\"7000\"\n";

// A row runs when the installed build is at or below its version, or when no build can be read; a
// version of 0 runs on any build without the execute line. A failing hard pre-hook stops the table
// with its code, while soft rows and post-hook failures only log.
std::vector<HookCase> Cases() {
    // Log patterns are regular expressions: dots are escaped, and \d+ stands for the source line
    // that logged them.
    const std::string kStop = "updater_hook\\.cpp:\\d+ upgrade flow is interruptted by hard type "
                              "pre-hook, err=";
    const std::string kExecute = "updater_hook\\.cpp:\\d+ execute hook action for version: ";
    const std::string kFailed = "updater_hook\\.cpp:\\d+ failed to execute action: ";
    const std::string kNoBuild =
        "updater_hook\\.cpp:\\d+ Failed to get buildnum from /etc\\.defaults/VERSION";
    return {
        {"gate: build equal to the row's version",
         kBuild7000,
         1,
         {{7000, Fail3A, kHard}},
         3,
         {"a"},
         {kExecute + "7000", kFailed + "7000", kStop + "3"},
         {kNoBuild}},
        {"gate: build below the row's version",
         "buildnumber=6999\n",
         1,
         {{7000, Fail3A, kHard}},
         3,
         {"a"},
         {kExecute + "7000", kStop + "3"},
         {}},
        {"gate: build above the row's version",
         "buildnumber=7001\n",
         1,
         {{7000, Fail3A, kHard}},
         0,
         {},
         {},
         {kExecute + ".*", kFailed + ".*", kStop + ".*"}},
        {"gate: no version file, every row applies",
         std::nullopt,
         1,
         {{7000, Fail3A, kHard}},
         3,
         {"a"},
         {kNoBuild, kExecute + "7000", kStop + "3"},
         {}},
        {"gate: a build that is not a number counts 0",
         "buildnumber=abc\n",
         1,
         {{1, Fail3A, kHard}},
         3,
         {"a"},
         {kExecute + "1"},
         {kNoBuild}},
        {"gate: a build longer than 15 characters cannot be read",
         "buildnumber=1234567890123456\n",
         1,
         {{7000, Fail3A, kHard}},
         3,
         {"a"},
         {kNoBuild, kStop + "3"},
         {}},
        {"version 0 applies to any build without saying so",
         "buildnumber=99999\n",
         1,
         {{0, OkA, kHard}},
         0,
         {"a"},
         {},
         {kExecute + ".*", kFailed + ".*"}},
        {"soft pre-hook failure is passed over",
         kBuild7000,
         1,
         {{7000, Fail3A, kSoft}, {0, OkB, kHard}},
         0,
         {"a", "b"},
         {kFailed + "7000"},
         {kStop + ".*"}},
        {"exit code 256 reads as success",
         kBuild7000,
         1,
         {{0, Ret256, kHard}},
         0,
         {"a"},
         {},
         {kFailed + ".*"}},
        {"exit code 511 reads as 255",
         kBuild7000,
         1,
         {{0, Ret511, kHard}},
         255,
         {"a"},
         {kFailed + "0", kStop + "255"},
         {}},
        {"an action killed by SIGSEGV fails the hard pre-hook",
         kBuild7000,
         1,
         {{0, CrashA, kHard}, {0, OkB, kHard}},
         128 + SIGSEGV,
         {"a"},
         {kStop + std::to_string(128 + SIGSEGV)},
         {}},
        {"a failing first hard row stops the second",
         kBuild7000,
         1,
         {{0, Fail3A, kHard}, {0, OkB, kHard}},
         3,
         {"a"},
         {kStop + "3"},
         {}},
        {"a failing post-hook does not stop later rows",
         kBuild7000,
         0,
         {{8000, Fail3A, kHard}, {0, CrashA, kHard}, {0, OkB, kSoft}},
         0,
         {"a", "b"},
         {"updater_hook\\.cpp:\\d+ post-hook of version 8000 failed, err=3",
          "updater_hook\\.cpp:\\d+ post-hook of version 0 failed, err=" +
              std::to_string(128 + SIGSEGV)},
         {kStop + ".*"}},
        {"any argument other than 1 runs the table as post-hooks",
         kBuild7000,
         7,
         {{0, Fail3A, kHard}, {0, OkB, kHard}},
         0,
         {"a", "b"},
         {"updater_hook\\.cpp:\\d+ post-hook of version 0 failed, err=3"},
         {kStop + ".*"}},
    };
}

// Each case gets a fresh sandbox, so neither marks nor a VERSION file carry over to the next.
TEST(UpdaterHook, TableOfRows) {
    for (const auto &c : Cases()) {
        SCOPED_TRACE(c.szName);
        qtest::Sandbox root;
        if (c.version)
            root.WriteFile("etc.defaults/VERSION", *c.version);
        std::vector<UPDT_HOOK> rows = c.rows;
        // The table ends at a row with no action, so each case gets one appended after its own
        // rows.
        rows.push_back({0, nullptr, 0});
        auto r = root.Run([&] {
            EXPECT_EQ(UPDTRunHookTable(c.blPre, rows.data()), c.iExpect);
            // Checked inside Run because the marks live in the sandbox's /tmp; both marks are
            // checked, so an action that should not have run is caught too.
            for (const char *szMark : {"a", "b"}) {
                bool blRan = ::access((std::string("/tmp/ran.") + szMark).c_str(), F_OK) == 0;
                bool blWanted = false;
                for (const auto &m : c.ran)
                    blWanted = blWanted || m == szMark;
                EXPECT_EQ(blRan, blWanted) << "action " << szMark;
            }
        });
        // Log lines are checked after Run returns, against what the sandbox recorded at LOG_ERR.
        EXPECT_TRUE(r.ok) << r.Dump();
        for (const auto &pattern : c.logs)
            EXPECT_TRUE(r.LoggedLike(LOG_ERR, pattern)) << pattern << "\n" << r.Dump();
        for (const auto &pattern : c.noLogs)
            EXPECT_FALSE(r.LoggedLike(LOG_ERR, pattern)) << pattern << "\n" << r.Dump();
    }
}

// The built-in pre and post tables, with a build of 7000, run without an error line naming an
// execute, a failure or an interruption.
TEST(UpdaterHook, ShippedTablesSucceed) {
    qtest::Sandbox root;
    root.WriteFile("etc.defaults/VERSION", kBuild7000);
    auto r = root.Run([] {
        EXPECT_EQ(UPDTRunHooks(1), 0);
        EXPECT_EQ(UPDTRunHooks(0), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_FALSE(r.LoggedLike(LOG_ERR, ".*(execute|failed|interruptted).*")) << r.Dump();
}

TEST(UpdaterHook, NullRowIsRefused) {
    qtest::Sandbox root;
    // A null row returns -1 and logs a bad parameter line.
    auto r = root.Run([] { EXPECT_EQ(UPDTHookExec(nullptr, 0), -1); });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, "updater_hook\\.cpp:\\d+ bad parameter")) << r.Dump();
}

// The child ends without running the exit handlers of the process that made
// it: they belong to the updater, not to the action.
TEST(UpdaterHook, ChildDoesNotRunTheParentsExitHandlers) {
    qtest::Sandbox root;
    auto r = root.Run([] {
        // Registered before the fork, so the child inherits it; the missing atexit mark shows that
        // the child ended without running it.
        std::atexit([] { Mark("atexit"); });
        EXPECT_EQ(UPDTHookForkRun(OkA), 0);
        EXPECT_EQ(::access("/tmp/ran.a", F_OK), 0);
        EXPECT_NE(::access("/tmp/ran.atexit", F_OK), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// With SIGCHLD ignored the child is reaped by the kernel and cannot be waited
// for: what the action did is unknown, so it is a failure.
TEST(UpdaterHook, FailedWaitIsAFailure) {
    qtest::Sandbox root;
    auto r = root.Run([] {
        // With SIGCHLD ignored, waitpid finds no child to collect and fails, so even OkA's success
        // comes back as -1.
        std::signal(SIGCHLD, SIG_IGN);
        EXPECT_EQ(UPDTHookForkRun(OkA), -1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, "updater_hook\\.cpp:\\d+ waitpid failed, errno=\\d+"))
        << r.Dump();
}

} // namespace
