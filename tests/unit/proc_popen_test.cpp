// Pipes to child processes started without a shell: popen and pclose, credentials, descriptors and
// logging.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

using qtest::ProbePath;
using qtest::ReadReport;
using qtest::RunInChild;

// Ends the variadic argument lists. It is typed const char *, so it passes as a pointer.
constexpr const char *kEnd = nullptr;

// Reads until fread returns 0, which is end of file or an error. For a pipe this waits until the
// child has closed its end.
std::string ReadStream(FILE *fp) {
    std::string text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0)
        text.append(buf, n);
    return text;
}

// 'r' captures standard output and 'B' adds standard error. 'E' captures standard error only, and
// the later of B and E wins: "rEB" gives both, "rBE" gives error only. Letters may repeat ("Brr"),
// and 'e' alone changes nothing the child sees.
TEST(ProcPopen, ReadModesCaptureTheChosenStreams) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szMode;
        const char *szRead; // what the caller reads
        bool outOnPipe, errOnPipe;
    } cases[] = {
        {"r", "OUT", true, false},     {"rB", "OUTERR", true, true}, {"rE", "ERR", false, true},
        {"rEB", "OUTERR", true, true}, {"rBE", "ERR", false, true},  {"Brr", "OUTERR", true, true},
        {"re", "OUT", true, false},
    };
    RunInChild([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.szMode);
            std::string report = std::string("/run/qtest/report-") + c.szMode;
            FILE *fp = QLIBCProcPopen(ProbePath(), c.szMode, "report", report.c_str(), "out", "OUT",
                                      "err", "ERR", kEnd);
            ASSERT_NE(fp, nullptr);
            // The program writes standard output before standard error.
            EXPECT_EQ(ReadStream(fp), c.szRead);
            EXPECT_EQ(QLIBCProcPclose(fp), 0);

            qtest::Report r = ReadReport(report);
            EXPECT_EQ(r.Get("arg0"), ProbePath());
            auto fds = r.Fds();
            // A reading child's standard input is /dev/null in every read mode.
            EXPECT_EQ(fds[0], "/dev/null");
            // A stream not captured goes to /dev/null, not to the caller's stream.
            for (auto [fd, onPipe] : {std::pair{1, c.outOnPipe}, std::pair{2, c.errOnPipe}}) {
                if (onPipe) {
                    EXPECT_TRUE(fds[fd].starts_with("pipe:")) << fd << " -> " << fds[fd];
                } else {
                    EXPECT_EQ(fds[fd], "/dev/null") << fd;
                }
            }
            // Exactly three entries: the child holds nothing beyond its standard streams.
            EXPECT_EQ(fds.size(), 3u) << "the child inherited more than its standard streams";
        }
    });
}

// In every write mode, including "wB", "wE" and the repeated "ww", the child's standard input is
// the pipe and its output goes to /dev/null.
TEST(ProcPopen, WriteModeFeedsStandardInput) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        std::string report = "/run/qtest/report", copy = "/run/qtest/copy";
        for (const char *szMode : {"w", "wB", "wE", "we", "ww"}) {
            SCOPED_TRACE(szMode);
            FILE *fp = QLIBCProcPopen(ProbePath(), szMode, "report", report.c_str(), "stdin",
                                      copy.c_str(), "out", "lost", "err", "lost", kEnd);
            ASSERT_NE(fp, nullptr);
            EXPECT_GE(std::fputs("line one\nline two\n", fp), 0);
            // Closing the stream gives the probe end of file, so its copy is complete before the
            // file is read.
            EXPECT_EQ(QLIBCProcPclose(fp), 0);
            EXPECT_EQ(qtest::ReadAll(copy), "line one\nline two\n");
            auto fds = ReadReport(report).Fds();
            EXPECT_TRUE(fds[0].starts_with("pipe:")) << fds[0];
            EXPECT_EQ(fds[1], "/dev/null");
            EXPECT_EQ(fds[2], "/dev/null");
            EXPECT_EQ(fds.size(), 3u);
        }
    });
}

TEST(ProcPopen, CallersEndIsInheritableUnlessModeE) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        for (const char *szMode : {"r", "re", "w", "we"}) {
            SCOPED_TRACE(szMode);
            FILE *fp = QLIBCProcPopen(ProbePath(), szMode, kEnd);
            ASSERT_NE(fp, nullptr);
            // F_GETFD reads the close-on-exec flag of the caller's end of the pipe.
            int flags = fcntl(fileno(fp), F_GETFD);
            bool keep = std::string(szMode).find('e') != std::string::npos;
            EXPECT_EQ((flags & FD_CLOEXEC) != 0, keep);
            EXPECT_EQ(QLIBCProcPclose(fp), 0);
        }
    });
}

// Unlike QLIBCProcPopen, QLIBCProcPopenv passes argv unchanged, so argv[0] can differ from the
// program path.
TEST(ProcPopenv, PassesTheVectorAsGiven) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        std::string report = "/run/qtest/report";
        char *const argv[] = {const_cast<char *>("shown-name"),
                              const_cast<char *>("report"),
                              const_cast<char *>(report.c_str()),
                              const_cast<char *>("exit"),
                              const_cast<char *>("5"),
                              nullptr};
        FILE *fp = QLIBCProcPopenv(ProbePath(), "r", argv);
        ASSERT_NE(fp, nullptr);
        // exit 5 shows as the raw status 5 << 8.
        EXPECT_EQ(QLIBCProcPclose(fp), 5 << 8);
        EXPECT_EQ(ReadReport(report).Get("arg0"), "shown-name");
    });
}

// Of two streams in mode w, the second program must not hold the first
// pipe: the first program would never see the end of its input.
TEST(ProcPopen, LaterChildrenDoNotInheritEarlierStreams) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        std::string copy1 = "/run/qtest/copy1", copy2 = "/run/qtest/copy2",
                    report2 = "/run/qtest/report2";
        // alarm 10 bounds each probe's life, so a child that never sees end of file still ends.
        FILE *fp1 = QLIBCProcPopen(ProbePath(), "w", "alarm", "10", "stdin", copy1.c_str(), kEnd);
        ASSERT_NE(fp1, nullptr);
        FILE *fp2 = QLIBCProcPopen(ProbePath(), "w", "alarm", "10", "report", report2.c_str(),
                                   "stdin", copy2.c_str(), kEnd);
        ASSERT_NE(fp2, nullptr);
        std::fputs("one", fp1);
        std::fputs("two", fp2);
        // This close can finish only if the second probe does not hold a write end of the first
        // pipe.
        EXPECT_EQ(QLIBCProcPclose(fp1), 0) << "first program did not see end of file";
        EXPECT_EQ(qtest::ReadAll(copy1), "one");
        ASSERT_TRUE(qtest::WaitForFile(report2));
        // The second child has only its three standard streams, so no end of fp1's pipe.
        EXPECT_EQ(ReadReport(report2).Fds().size(), 3u);
        EXPECT_EQ(QLIBCProcPclose(fp2), 0);
        EXPECT_EQ(qtest::ReadAll(copy2), "two");
    });
}

// With 0, 1 or 2 closed, the pipe ends can land on those numbers, and the helper must still put
// each stream where the mode says.
TEST(ProcPopen, CallerWithClosedStandardStreamsStillCaptures) {
    QTEST_NEEDS_ROOT();
    struct Case {
        std::vector<int> closed;
        const char *szMode;
        const char *szRead;
    } cases[] = {
        {{0, 1}, "r", "OUT"},     {{0, 1, 2}, "r", "OUT"}, {{0, 1, 2}, "rB", "OUTERR"},
        {{0, 1, 2}, "rE", "ERR"}, {{1}, "rE", "ERR"},
    };
    RunInChild([&] {
        auto before = qtest::OpenFds();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.szMode);
            // Keep the test's own output aside while the streams are closed.
            int saved[3] = {dup(0), dup(1), dup(2)};
            for (int fd : c.closed)
                close(fd);
            FILE *fp = QLIBCProcPopen(ProbePath(), c.szMode, "out", "OUT", "err", "ERR", kEnd);
            // Nothing is checked while the streams are closed; the results are kept and compared
            // after the restore.
            std::string text = fp ? ReadStream(fp) : "<no stream>";
            int status = fp ? QLIBCProcPclose(fp) : -2;
            for (int fd : {0, 1, 2}) {
                dup2(saved[fd], fd);
                close(saved[fd]);
            }
            EXPECT_EQ(text, c.szRead);
            EXPECT_EQ(status, 0);
        }
        // No descriptor leaked across all the cases.
        EXPECT_EQ(qtest::OpenFds(), before) << "a descriptor leaked";
    });
}

TEST(ProcPopen, OwnerCredentials) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        uid_t owner;
        gid_t group;
        // Ids reported as real, effective and saved, and "regain" as the probe reports it,
        // expected for each owner and group.
        const char *szUid, *szGid, *szRegain;
    } cases[] = {
        // Group 1: effective ids only; exec copies them into the saved ids.
        {"group 1", qtest::kUserId, 1, "0,4201,4201", "0,4201,4201", "1"},
        {"group 0", qtest::kUserId, 0, "4201,4201,4201", "4201,4201,4201", "0"},
        {"group 100", qtest::kOtherId, 100, "4202,4202,4202", "4202,4202,4202", "0"},
    };
    RunInChild({.users = true}, [&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.szName);
            std::string probe = qtest::OwnedProbe("probe", c.owner, c.group);
            std::string report = "/run/qtest/report";
            unlink(report.c_str());
            // 'p' runs the program with its owner's credentials.
            FILE *fp = QLIBCProcPopen(probe.c_str(), "rp", "report", report.c_str(), kEnd);
            ASSERT_NE(fp, nullptr);
            EXPECT_EQ(QLIBCProcPclose(fp), 0);
            qtest::Report r = ReadReport(report);
            EXPECT_EQ(r.Get("uid"), c.szUid);
            EXPECT_EQ(r.Get("gid"), c.szGid);
            EXPECT_EQ(r.Get("regain"), c.szRegain);
            // Supplementary groups follow the owner.
            EXPECT_EQ(r.Get("groups"), c.owner == qtest::kUserId ? "4201,4300" : "4202");
        }
        // Without p the same file runs as the caller.
        std::string report = "/run/qtest/report";
        // The same file as before, but without 'p' it keeps the caller's ids.
        FILE *fp = QLIBCProcPopen("/run/qtest/probe", "r", "report", report.c_str(), kEnd);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
        EXPECT_EQ(ReadReport(report).Get("uid"), "0,0,0");
    });
}

TEST(ProcPopen, FailedCredentialSwitchDoesNotRunTheProgram) {
    QTEST_NEEDS_ROOT();
    RunInChild({.users = true, .syslog = true}, [] {
        // Owned by an id with no user entry, so the credential switch in the child must fail.
        std::string probe = qtest::OwnedProbe("probe", qtest::kUnknownId, 0);
        qtest::SyslogLines();
        FILE *fp = QLIBCProcPopen(probe.c_str(), "pr", "out", "ran", kEnd);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(ReadStream(fp), "");
        // The program never ran: nothing was read, the child exited with 127, and one LOG_AUTH
        // error line names the missing uid.
        EXPECT_EQ(QLIBCProcPclose(fp), 127 << 8);
        EXPECT_EQ(qtest::SyslogTexts(LOG_AUTH | LOG_ERR),
                  std::vector<std::string>{"ERROR: getpwuid(5555) [UID not found]"});
    });
}

// Rejected: a null or empty mode, both r and w, unknown letters, "Bep" with neither r nor w, an
// upper-case R, and a null path or argv. Each must fail with QLIBC_ERR_BAD_PARAMETERS before
// anything starts.
TEST(ProcPopen, BadArgumentsStartNothing) {
    QTEST_NEEDS_ROOT();
    std::string report = "/run/qtest/report";
    char *const argv[] = {const_cast<char *>("probe"), const_cast<char *>("report"),
                          const_cast<char *>(report.c_str()), nullptr};
    struct Case {
        const char *szPath, *szMode;
        char *const *argv;
    } cases[] = {
        {ProbePath(), nullptr, argv}, {ProbePath(), "", argv},   {ProbePath(), "rw", argv},
        {ProbePath(), "x", argv},     {ProbePath(), "rq", argv}, {ProbePath(), "Bep", argv},
        {ProbePath(), "R", argv},     {nullptr, "r", argv},      {ProbePath(), "r", nullptr},
    };
    RunInChild([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.szMode ? c.szMode : "(null mode)");
            QLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(QLIBCProcPopenv(c.szPath, c.szMode, c.argv), nullptr);
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
            // The variadic form is tried only when argv is not null, since its own argument list
            // is built here.
            if (c.argv != nullptr) {
                QLIBCErrorSet(0, nullptr, 0);
                EXPECT_EQ(QLIBCProcPopen(c.szPath, c.szMode, "report", report.c_str(), kEnd),
                          nullptr);
                EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
            }
        }
        // ECHILD from waitpid and the missing report both show that no child was ever created.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(access(report.c_str(), F_OK), 0);
    });
}

TEST(ProcPclose, RefusesStreamsItDidNotOpen) {
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);

    FILE *fp = std::fopen("/dev/null", "w");
    ASSERT_NE(fp, nullptr);
    // A stream QLIBCProcPopen did not open gives QLIBC_ERR_WAIT_FAILED and stays open.
    EXPECT_EQ(QLIBCProcPclose(fp), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_WAIT_FAILED);
    // Still open and usable.
    EXPECT_GE(std::fputs("x", fp), 0);
    EXPECT_EQ(std::fclose(fp), 0);
}

TEST(ProcPclose, ChildCollectedElsewhereGivesZero) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        FILE *fp = QLIBCProcPopen(ProbePath(), "r", "exit", "3", kEnd);
        ASSERT_NE(fp, nullptr);
        int status = 0;
        // Reaps the only child before QLIBCProcPclose can, taking its status of 3 << 8.
        ASSERT_GT(wait(&status), 0);
        EXPECT_EQ(status, 3 << 8);
        // With the child already reaped, QLIBCProcPclose returns 0 rather than an error.
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
    });
}

// A child forked while another thread holds the list lock starts with it free.
TEST(ProcPopen, ChildOfAForkDuringAHeldLockCanUsePipes) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        std::atomic<int> step{0};
        std::thread holder([&] {
            QLIBCProcPopenLock();
            step = 1;
            while (step != 2)
                std::this_thread::yield();
            QLIBCProcPopenUnlock();
        });
        while (step != 1)
            std::this_thread::yield();
        // Flushes stdio buffers, so the forked child does not write pending output a second time.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10); // a lock left taken would spin forever
            FILE *fp = QLIBCProcPopen(ProbePath(), "r", "out", "fine", kEnd);
            bool ok = fp != nullptr && ReadStream(fp) == "fine" && QLIBCProcPclose(fp) == 0;
            _exit(ok ? 0 : 1);
        }
        int status = -1;
        // The parent waits while the holder still has the lock, so the child runs entirely during
        // the held lock.
        if (pid > 0)
            waitpid(pid, &status, 0);
        step = 2;
        holder.join();
        // Checked only after join: returning early would destroy a joinable thread.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(status, 0);
    });
}

// Four threads run eight rounds each. Thread t's probe prints a text unique to the round and exits
// with t.
TEST(ProcPopen, ThreadsOpenAndCloseStreamsConcurrently) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        auto before = qtest::OpenFds();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &failures] {
                for (int i = 0; i < 8; ++i) {
                    std::string text =
                        "thread " + std::to_string(t) + " round " + std::to_string(i);
                    FILE *fp = QLIBCProcPopen(ProbePath(), "r", "out", text.c_str(), "exit",
                                              std::to_string(t).c_str(), kEnd);
                    if (fp == nullptr) {
                        ++failures;
                        continue;
                    }
                    if (ReadStream(fp) != text)
                        ++failures;
                    // An exit code of t gives the raw status t << 8, so 0 for thread 0.
                    if (QLIBCProcPclose(fp) != t << 8)
                        ++failures;
                }
            });
        }
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(failures, 0);
        // No descriptor is left open after all 32 streams have been opened and closed.
        EXPECT_EQ(qtest::OpenFds(), before) << "a descriptor leaked";
    });
}

} // namespace
