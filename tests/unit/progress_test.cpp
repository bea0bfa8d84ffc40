// Progress file, update log and option cuts, run in a child process with a
// private mount namespace whose /tmp and /var/log are fresh tmpfs mounts, so
// that the fixed paths of the program are never the machine's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "common/progress.h"
#include "common/updater.h"
#include "run/update_run.h"

namespace {

// Runs fn, with its checks, in the sandbox with fresh tmpfs mounts at /tmp
// and /var/log.
void InPrivateTmp(const std::function<void()> &fn) {
    qtest::Sandbox box(qtest::Sandbox::View::Host);
    box.Tmpfs("/tmp", 1 << 20);
    box.Tmpfs("/var/log", 1 << 20);
    EXPECT_TRUE(box.Run(fn).ok) << "a check in the sandbox failed (see above)";
}

TEST(Progress, TextsAndClamp) {
    QTEST_NEEDS_ROOT();
    struct Case {
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {[] { UPDTSetProgress('P', 250); }, "P:100:      "},
        {[] { UPDTSetProgress('A', -21); }, "A:-21:      "},
        {[] { UPDTSetProgress('P', 100), UPDTSetProgress('R', 0); }, "R:0:        "},
        {[] { UPDTSetProgress('C', 5); }, "C:5:      "},
    };
    for (const auto &c : cases) {
        InPrivateTmp([&] {
            c.write();
            EXPECT_EQ(qtest::ReadAll(UPDT_PROGRESS_FILE, "<missing>"), c.expected);
        });
    }
}

TEST(Progress, LockedFileAnswers) {
    QTEST_NEEDS_ROOT();
    // Without retry a busy lock answers -2 at once; with it, after the
    // retries; the text is not written either way.
    InPrivateTmp([] {
        UPDTSetProgress('A', 0);
        int fd = ::open(UPDT_PROGRESS_FILE, O_RDONLY);
        pid_t holder = ::fork();
        if (holder == 0) {
            int own = ::open(UPDT_PROGRESS_FILE, O_RDONLY);
            ::flock(own, LOCK_EX);
            ::sleep(5);
            ::_exit(0);
        }
        ::usleep(200000);
        EXPECT_EQ(UPDTWriteLockedFile(UPDT_PROGRESS_FILE, "X", 0), -2);
        EXPECT_EQ(UPDTSetProgress('P', 10), -2);
        EXPECT_EQ(qtest::ReadAll(UPDT_PROGRESS_FILE, "<missing>"), "A:0:      ");
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(fd);
    });
    InPrivateTmp([] { EXPECT_EQ(UPDTWriteLockedFile("/tmp/no/such/dir", "X", 1), -1); });
}

TEST(UpdateLog, EmptyTextAndNull) {
    QTEST_NEEDS_ROOT();
    InPrivateTmp([] {
        UPDTWriteUpdateLog(nullptr);
        UPDTWriteUpdateLog("");
        std::string log = qtest::ReadAll(UPDT_UPDATE_LOG, "<missing>");
        ASSERT_EQ(log.size(), 21u) << log;
        EXPECT_EQ(log.substr(19), "\t\n");
    });
}

TEST(CommandLine, VolumeAndLanguageCuts) {
    QTEST_NEEDS_ROOT();
    struct Case {
        std::vector<std::string> args;
        std::string volume, lang;
    } cases[] = {
        {{"-h"}, "/volume1", "enu"},
        {{"-l", "", "-h"}, "/volume1", "enu"},
        {{"-l", "abcdefg", "-h"}, "/volume1", "abcdefg"},
        {{"-l", "abcdefgh", "-h"}, "/volume1", "abcdefg"},
        {{"-v", std::string(40, 'v'), "-h"}, std::string(31, 'v'), "enu"},
        {{"-v", "/volume2", "-r", "/volume3", "-h"}, "/volume3", "enu"},
        {{"-v", "/volume2", "-v", "/volume4", "-h"}, "/volume4", "enu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        InPrivateTmp([&] {
            std::vector<std::string> args = {"updater"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // The help text goes nowhere; the checks' output still shows.
            std::fflush(stdout);
            int saved = ::dup(1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::close(null);
            int rc = UPDTMain(static_cast<int>(args.size()), argv.data());
            std::fflush(stdout);
            ::dup2(saved, 1);
            ::close(saved);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(gszVolume), c.volume);
            EXPECT_EQ(std::string(gszLang), c.lang);
        });
    }
}

} // namespace
