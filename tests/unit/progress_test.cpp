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

#include "isolation.hpp"
#include "run/progress.h"
#include "run/updater.h"

namespace {

// Runs fn in a forked child inside a private mount namespace whose /tmp and
// /var/log are fresh tmpfs mounts; returns the text fn produced (or a note of
// what failed).
std::string InPrivateTmp(const std::function<std::string()> &fn) {
    return testutil::RunInChild([&]() -> std::string {
        std::string err = testutil::PrivateTmpfs("/tmp", "size=1m");
        if (err.empty() && ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=1m") != 0)
            err = std::string("mount tmpfs: ") + std::strerror(errno);
        if (!err.empty())
            return "namespace setup failed: " + err;
        return fn();
    });
}

std::string ReadFile(const char *path) {
    return testutil::ReadAll(path, "<missing>");
}

TEST(Progress, TextsAndClamp) {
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
        EXPECT_EQ(InPrivateTmp([&] {
                      c.write();
                      return ReadFile(UPDT_PROGRESS_FILE);
                  }),
                  c.expected);
    }
}

TEST(Progress, LockedFileAnswers) {
    // Without retry a busy lock answers -2 at once; with it, after the
    // retries; the text is not written either way.
    EXPECT_EQ(InPrivateTmp([] {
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
                  std::string out = std::to_string(UPDTWriteLockedFile(UPDT_PROGRESS_FILE, "X", 0));
                  out += " " + std::to_string(UPDTSetProgress('P', 10));
                  out += " " + ReadFile(UPDT_PROGRESS_FILE);
                  ::kill(holder, SIGKILL);
                  ::waitpid(holder, nullptr, 0);
                  ::close(fd);
                  return out;
              }),
              "-2 -2 A:0:      ");
    EXPECT_EQ(InPrivateTmp(
                  [] { return std::to_string(UPDTWriteLockedFile("/tmp/no/such/dir", "X", 1)); }),
              "-1");
}

TEST(UpdateLog, EmptyTextAndNull) {
    std::string log = InPrivateTmp([] {
        UPDTWriteUpdateLog(nullptr);
        UPDTWriteUpdateLog("");
        return ReadFile(UPDT_UPDATE_LOG);
    });
    ASSERT_EQ(log.size(), 21u) << log;
    EXPECT_EQ(log.substr(19), "\t\n");
}

TEST(CommandLine, VolumeAndLanguageCuts) {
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
        std::string out = InPrivateTmp([&] {
            std::vector<std::string> args = {"updater"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            int rc = UPDTMain(static_cast<int>(args.size()), argv.data());
            return std::to_string(rc) + "|" + gszVolume + "|" + gszLang;
        });
        EXPECT_EQ(out, "0|" + c.volume + "|" + c.lang) << c.args[0];
    }
}

} // namespace
