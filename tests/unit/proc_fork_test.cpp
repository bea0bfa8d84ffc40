// Child processes without a shell: the fork and exec helpers, their option bits and their failures,
// observed through the probe program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

using qtest::ProbePath;
using qtest::ReadReport;
using qtest::RunInChild;

// File the caller opens before each helper runs. CheckOptions expects it in the child's descriptor
// list at the same number, unless QLIBC_PROC_CLOSE_FDS is set.
constexpr const char *kMarkerPath = "/run/qtest/marker";
// The caller's working directory. CheckOptions expects it as the child's cwd, unless
// QLIBC_PROC_CHDIR_ROOT moves the child to "/".
constexpr const char *kWorkDir = "/run/qtest/work";
// The PATH the caller gets. Under QLIBC_PROC_CLEAN_ENV, CheckOptions requires "PATH=" plus this
// value to be the child's only environment entry.
constexpr const char *kPath = "/usr/bin:/bin:/qtest-path";

// What the caller of the helpers looks like in the option test.
struct Caller {
    // Ids read after all the setup. CheckOptions compares the child's sid and pgid with them when
    // QLIBC_PROC_SETSID is clear, and its ppid with pid.
    pid_t pid, pgid, sid;
    // Number of the marker descriptor. It is at least 3, so the QLIBC_PROC_CLOSE_FDS check can
    // tell it apart from the standard streams.
    int markerFd;
    // Path held by entry 1 of the lock table. No child may show it among its descriptors, whatever
    // the options.
    std::string lockPath;
    // Snapshot mapping each open descriptor to its target. CheckOptions takes the standard stream
    // targets from it, and the option test compares it again after the loop.
    std::map<int, std::string> fds;
};

// Sets a known value for every property the probe reports. It changes process-wide state
// (priority, environment, cwd, open files), so the tests call it inside RunInChild's function. The
// mkdir expectation fails if the directory already exists, so it can run only once per child.
Caller PrepareCaller() {
    Caller c{};
    // Niceness 5 lets CheckOptions tell "5" (inherited) from "0" (QLIBC_PROC_RESET_NICE).
    EXPECT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
    setenv("PATH", kPath, 1);
    setenv("QTEST_MARK", "1", 1);
    EXPECT_EQ(mkdir(kWorkDir, 0755), 0);
    EXPECT_EQ(chdir(kWorkDir), 0);
    // A descriptor that children inherit unless it is closed for them.
    c.markerFd = open(kMarkerPath, O_CREAT | O_RDWR, 0644);
    // Requiring 3 or more keeps the marker out of the 0..2 range that QLIBC_PROC_CLOSE_FDS leaves
    // open.
    EXPECT_GE(c.markerFd, 3);
    // A lock file held by this thread's table, inheritable as well.
    FILE_LOCK_ENTRY *pTable = QLIBCFileLockTableGet();
    EXPECT_NE(pTable, nullptr);
    // Opens the file named by entry 1 in append mode, so the caller really holds it when the
    // helpers fork.
    pTable[1].fp = std::fopen(pTable[1].szPath, "a");
    EXPECT_NE(pTable[1].fp, nullptr);
    c.lockPath = pTable[1].szPath;
    c.pid = getpid();
    c.pgid = getpgrp();
    c.sid = getsid(0);
    // Taken last, so the snapshot includes the marker and the lock file descriptors.
    c.fds = qtest::OpenFds();
    return c;
}

// Checks the probe's report against the value PrepareCaller set, or against the value each set bit
// in flags should produce. Each bit is checked on its own, so any combination can be passed.
void CheckOptions(const Caller &c, unsigned flags, const qtest::Report &r) {
    SCOPED_TRACE(::testing::Message() << "options 0x" << std::hex << flags);
    auto fds = r.Fds();
    // The lock file must be absent in every case, not only under QLIBC_PROC_CLOSE_FDS.
    for (const auto &[fd, target] : fds) {
        EXPECT_NE(target, c.lockPath) << "lock file leaked as fd " << fd;
    }
    // The child's map must equal one holding only 0, 1 and 2. A missing standard descriptor also
    // fails here: only holds an empty entry for it, while fds has no such key.
    if (flags & QLIBC_PROC_CLOSE_FDS) {
        std::map<int, std::string> only;
        for (int fd : {0, 1, 2})
            only[fd] = fds.count(fd) ? fds[fd] : "";
        EXPECT_EQ(fds, only) << "descriptors above 2 leaked";
    } else {
        EXPECT_EQ(fds[c.markerFd], kMarkerPath);
    }
    for (int fd : {0, 1, 2}) {
        // With QLIBC_PROC_NULL_STDIO all three standard streams point at /dev/null; otherwise they
        // keep the caller's targets.
        std::string want = (flags & QLIBC_PROC_NULL_STDIO) ? "/dev/null" : c.fds.at(fd);
        EXPECT_EQ(fds[fd], want) << "fd " << fd;
    }

    // All("env") collects every env entry of the report.
    auto env = r.All("env");
    if (flags & QLIBC_PROC_CLEAN_ENV) {
        EXPECT_EQ(env, std::vector<std::string>{std::string("PATH=") + kPath});
    } else {
        // Without clean env the caller's own QTEST_MARK must be passed through.
        EXPECT_NE(std::find(env.begin(), env.end(), "QTEST_MARK=1"), env.end());
    }

    EXPECT_EQ(r.Get("cwd"), (flags & QLIBC_PROC_CHDIR_ROOT) ? "/" : kWorkDir);

    std::string pid = r.Get("pid");
    // A new session makes the child leader of its session and its process group, so both ids equal
    // its own pid.
    if (flags & QLIBC_PROC_SETSID) {
        EXPECT_EQ(r.Get("sid"), pid);
        EXPECT_EQ(r.Get("pgid"), pid);
    } else {
        EXPECT_EQ(r.Get("sid"), std::to_string(c.sid));
        EXPECT_EQ(r.Get("pgid"), std::to_string(c.pgid));
    }
    // Under QLIBC_PROC_DAEMON the program runs in a grandchild, so its parent is never the caller.
    if (flags & QLIBC_PROC_DAEMON) {
        EXPECT_NE(r.Get("ppid"), std::to_string(c.pid));
    } else {
        EXPECT_EQ(r.Get("ppid"), std::to_string(c.pid));
    }

    EXPECT_EQ(r.Get("nice"), (flags & QLIBC_PROC_RESET_NICE) ? "0" : "5");

    // uid and gid list the real, effective and saved ids, comma separated. Without the bit all
    // three stay 0, as in the caller.
    if (flags & QLIBC_PROC_DROP_TO_OWNER) {
        EXPECT_EQ(r.Get("uid"), "4201,4201,4201");
        EXPECT_EQ(r.Get("gid"), "4201,4201,4201");
        EXPECT_EQ(r.Get("groups"), "4201,4300");
    } else {
        EXPECT_EQ(r.Get("uid"), "0,0,0");
        EXPECT_EQ(r.Get("gid"), "0,0,0");
    }
}

// Runs the probe once per case. The cases are no bits, each of the nine bits 0x001..0x100 alone,
// two mixes, and 0x1FF, which sets all nine.
TEST(ProcExeclEx, EveryOptionBitShowsInTheChild) {
    QTEST_NEEDS_ROOT();
    RunInChild({.users = true}, [] {
        Caller c = PrepareCaller();
        // Owned by a test user (group 100: a full switch with 0x100).
        std::string probe = qtest::OwnedProbe("probe", qtest::kUserId, 100);
        const unsigned kCases[] = {0x000, 0x001, 0x002, 0x004, 0x008, 0x010, 0x020,
                                   0x040, 0x080, 0x100, 0x0BB, 0x0AB, 0x1FF};
        for (unsigned flags : kCases) {
            // One report file per case, so a detached probe that reports late cannot be read as
            // another case's report.
            std::string report = "/run/qtest/report-" + std::to_string(flags);
            int rc = QLIBCProcExeclEx(probe.c_str(), flags, "report", report.c_str(),
                                      static_cast<const char *>(nullptr));
            // Detached starts return 0 once the program starts. The other cases return the probe's
            // exit status, which is 0 for a plain report.
            EXPECT_EQ(rc, 0) << "options " << flags;
            // Under QLIBC_PROC_DAEMON the helper does not wait, so the report may not exist yet.
            if (flags & QLIBC_PROC_DAEMON) {
                ASSERT_TRUE(qtest::WaitForFile(report)) << "options " << flags;
            }
            CheckOptions(c, flags, ReadReport(report));
        }
        // The caller's own table and descriptors are untouched.
        EXPECT_NE(QLIBCFileLockTableGet()[1].fp, nullptr);
        EXPECT_EQ(qtest::OpenFds(), c.fds);
    });
}

// QLIBCProcExecl takes exactly four argument strings after the path. "exit" "4" makes it return 4,
// and its options must match QLIBC_PROC_DEFAULT.
TEST(ProcExecl, UsesTheDefaultOptionsAndPassesFourArguments) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        Caller c = PrepareCaller();
        std::string report = "/run/qtest/report";
        EXPECT_EQ(QLIBCProcExecl(ProbePath(), "report", report.c_str(), "exit", "4"), 4);
        CheckOptions(c, QLIBC_PROC_DEFAULT, ReadReport(report));
    });
}

TEST(ProcForkCloseIO, ChildHasStandardStreamsOnDevNullAndKeepsTheRest) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        Caller c = PrepareCaller();
        std::string report = "/run/qtest/report";
        // Returns twice, like fork: 0 in the child and the child's pid in the caller.
        pid_t pid = QLIBCProcForkCloseIO();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(ProbePath(), ProbePath(), "report", report.c_str(), nullptr);
            // Reached only if execl fails. It keeps the child from running the rest of the test.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A raw status of 0 means a normal exit with code 0.
        ASSERT_EQ(status, 0);
        qtest::Report r = ReadReport(report);
        auto fds = r.Fds();
        for (int fd : {0, 1, 2}) {
            EXPECT_EQ(fds[fd], "/dev/null");
        }
        // Only the standard streams change: the marker, cwd and niceness stay as the caller set
        // them.
        EXPECT_EQ(fds[c.markerFd], kMarkerPath);
        EXPECT_EQ(r.Get("cwd"), kWorkDir);
        EXPECT_EQ(r.Get("nice"), "5");
    });
}

TEST(ProcFork, DaemonReturnsOneAndTheGrandchildRunsTheCode) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        pid_t self = getpid();
        // With QLIBC_PROC_DAEMON the caller gets 1 instead of a pid, and the code under pid == 0
        // runs in the grandchild.
        pid_t pid = QLIBCProcFork(QLIBC_PROC_DAEMON);
        if (pid == 0) {
            qtest::WriteAll("/run/qtest/ppid.tmp", std::to_string(getppid()));
            // Writing a temporary file and renaming it means WaitForFile never sees a half-written
            // value.
            rename("/run/qtest/ppid.tmp", "/run/qtest/ppid");
            _exit(0);
        }
        EXPECT_EQ(pid, 1);
        ASSERT_TRUE(qtest::WaitForFile("/run/qtest/ppid"));
        // The grandchild's parent is not the test process, because the intermediate child stood
        // between them.
        EXPECT_NE(qtest::ReadAll("/run/qtest/ppid"), std::to_string(self));
    });
}

// iExecl is the exit code, -1 when a signal ended the program, or 255 when it could not be
// executed. iPclose is the raw wait status: code shifted left by 8, signal number in the low bits,
// 127 << 8 for a missing program.
TEST(ProcExec, ExitCodesThroughEachHelper) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        const char *szProgram; // nullptr: the probe
        const char *szAction, *szArg;
        int iExecl;  // QLIBCProcExecl and QLIBCProcExeclEx
        int iPclose; // raw wait status
    } cases[] = {
        {"success", nullptr, "exit", "0", 0, 0},
        {"exit 3", nullptr, "exit", "3", 3, 3 << 8},
        {"killed", nullptr, "kill", "9", -1, SIGKILL},
        {"missing program", "/nonexistent/program", "exit", "0", 255, 127 << 8},
    };
    RunInChild([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.szName);
            const char *szProgram = c.szProgram ? c.szProgram : ProbePath();
            // Cleared first, so the code checked next comes only from this call.
            QLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(QLIBCProcExecl(szProgram, c.szAction, c.szArg, nullptr, nullptr), c.iExecl);
            // Only the signal case sets QLIBC_ERR_OPERATION_FAILED; a missing program returns 255
            // with code 0.
            EXPECT_EQ(QLIBCErrorCodeGet(), c.iExecl == -1 ? QLIBC_ERR_OPERATION_FAILED : 0);

            QLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(QLIBCProcExeclEx(szProgram, 0, c.szAction, c.szArg,
                                       static_cast<const char *>(nullptr)),
                      c.iExecl);
            EXPECT_EQ(QLIBCErrorCodeGet(), c.iExecl == -1 ? QLIBC_ERR_OPERATION_FAILED : 0);

            FILE *fp = QLIBCProcPopen(szProgram, "r", c.szAction, c.szArg,
                                      static_cast<const char *>(nullptr));
            // Popen returns a stream even for a missing program; the failure shows only in
            // QLIBCProcPclose.
            ASSERT_NE(fp, nullptr);
            EXPECT_EQ(QLIBCProcPclose(fp), c.iPclose);

            // Detached, the program is not waited for: only its start counts.
            EXPECT_EQ(QLIBCProcExeclEx(szProgram, QLIBC_PROC_DAEMON, c.szAction, c.szArg,
                                       static_cast<const char *>(nullptr)),
                      0);
        }
    });
}

// With SA_NOCLDWAIT the kernel would reap children itself. The helper must still return the real
// status and leave the flag set afterwards.
TEST(ProcExeclEx, CollectsTheStatusUnderNoChildWaitAndRestoresTheFlag) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        struct sigaction act {};
        act.sa_handler = SIG_DFL;
        act.sa_flags = SA_NOCLDWAIT;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
        EXPECT_EQ(QLIBCProcExeclEx(ProbePath(), 0, "exit", "3", static_cast<const char *>(nullptr)),
                  3);
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        // The flag is still set after a successful call.
        EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);
        // Also on a failure path.
        EXPECT_EQ(QLIBCProcExeclEx(ProbePath(), 0, "kill", "9", static_cast<const char *>(nullptr)),
                  -1);
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);
    });
}

// Started by a parent that ignores SIGCHLD, the process inherits that action:
// the kernel would then collect every child before the helpers can.
TEST(ProcExec, ExitStatusesWhenTheParentLeftSigchldIgnored) {
    // Ignoring SIGCHLD makes the kernel reap children on its own. Every helper must still return
    // the real exit status.
    RunInChild([] {
        ASSERT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
        const char *szProbe = ProbePath();
        const char *none = nullptr;
        // Null argument pointers pass no arguments; /bin/false exits with 1.
        EXPECT_EQ(QLIBCProcExecl("/bin/false", nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(QLIBCProcExeclEx(szProbe, 0, "exit", "7", none), 7);
        EXPECT_EQ(QLIBCProcExeclEx("/nonexistent/program", 0, none), 255);
        EXPECT_EQ(QLIBCProcExeclEx(szProbe, 0, "kill", "9", none), -1);

        FILE *fp = QLIBCProcPopen(szProbe, "r", "exit", "3", none);
        ASSERT_NE(fp, nullptr);
        // The child has surely ended before the stream is closed.
        usleep(200 * 1000);
        // The child exited while the stream was still open, yet QLIBCProcPclose must still return
        // 3 << 8.
        EXPECT_EQ(QLIBCProcPclose(fp), 3 << 8);

        // Two streams open at once; the action comes back with the last.
        FILE *fp1 = QLIBCProcPopen(szProbe, "r", "exit", "4", none);
        FILE *fp2 = QLIBCProcPopen(szProbe, "r", "exit", "5", none);
        ASSERT_NE(fp1, nullptr);
        ASSERT_NE(fp2, nullptr);
        usleep(200 * 1000);
        // Closing fp1 first must not give back SIG_IGN while fp2's child is still to be collected.
        EXPECT_EQ(QLIBCProcPclose(fp1), 4 << 8);
        EXPECT_EQ(QLIBCProcPclose(fp2), 5 << 8);

        // The caller's action is its own again afterwards.
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        // After the last close, the handler is SIG_IGN again.
        EXPECT_EQ(now.sa_handler, SIG_IGN);
    });
}

// With no PATH in the caller, a clean environment is empty rather than holding a PATH entry.
TEST(ProcExeclEx, EnvironmentWithoutPathStaysEmpty) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        unsetenv("PATH");
        setenv("QTEST_MARK", "1", 1);
        std::string report = "/run/qtest/report";
        ASSERT_EQ(QLIBCProcExeclEx(ProbePath(), QLIBC_PROC_CLEAN_ENV, "report", report.c_str(),
                                   static_cast<const char *>(nullptr)),
                  0);
        EXPECT_TRUE(ReadReport(report).All("env").empty());
    });
}

// A user limited in the number of its processes cannot fork: each helper
// reports that in its own way.
TEST(ProcFork, ForkFailures) {
    QTEST_NEEDS_ROOT();
    RunInChild({.syslog = true}, [] {
        // Supplementary groups are cleared before the ids switch, while the process still may do
        // it.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        // The limit counts every process of the user: take one that no other
        // test runs as.
        const uid_t kLimited = 4250;
        ASSERT_EQ(setresgid(kLimited, kLimited, kLimited), 0);
        ASSERT_EQ(setresuid(kLimited, kLimited, kLimited), 0);
        // Soft limit 0 with hard limit 2: this user can start no new process until the soft limit
        // is raised.
        rlimit none{0, 2};
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
        // Drains earlier syslog lines, so each later read sees only the lines of the calls
        // between.
        qtest::SyslogLines();

        QLIBCErrorSet(0, nullptr, 0);
        // If the fork worked anyway, the child leaves at once.
        pid_t pid = QLIBCProcFork(0);
        if (pid == 0)
            _exit(0);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_FORK_FAILED);

        QLIBCErrorSet(0, nullptr, 0);
        // QLIBCProcExecl turns the fork failure into QLIBC_ERR_OPERATION_FAILED, not
        // QLIBC_ERR_FORK_FAILED.
        EXPECT_EQ(QLIBCProcExecl(ProbePath(), nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPERATION_FAILED);

        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCProcPopen(ProbePath(), "r", static_cast<const char *>(nullptr)), nullptr);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_FORK_FAILED);
        // Neither QLIBCProcFork nor QLIBCProcPopen wrote to syslog.
        EXPECT_TRUE(qtest::SyslogLines().empty());

        // A seeded error: QLIBCProcForkCloseIO must leave it as it is and report only through one
        // LOG_ERR line.
        QLIBCErrorSet(QLIBC_ERR_BAD_FORMAT, "before", 1);
        pid = QLIBCProcForkCloseIO();
        if (pid == 0)
            _exit(0);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_FORMAT) << "no code of its own";
        auto lines = qtest::SyslogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("proc_fork_close_io.cpp:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(" fork error, errno=Resource temporarily unavailable"))
            << lines[0].text;

        // One process more may exist: the first fork of a detached start
        // works, the second one fails in the intermediate child.
        rlimit one{2, 2}; // the soft limit may rise up to the hard one
        QLIBCErrorSet(0, nullptr, 0);
        // Allowed because the new soft limit does not exceed the hard limit of 2.
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &one), 0);
        pid = QLIBCProcFork(QLIBC_PROC_DAEMON);
        if (pid == 0)
            _exit(0);
        EXPECT_EQ(pid, -1);
        // The code stays 0: the caller's own fork worked, and the failure came from the
        // intermediate child. The caller still gets -1 and a syslog line from proc_fork.cpp.
        EXPECT_EQ(QLIBCErrorCodeGet(), 0) << "the first fork failed";
        lines = qtest::SyslogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("proc_fork.cpp:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(
            " Failed to fork(). errno=[11/Resource temporarily unavailable]"))
            << lines[0].text;
        QLIBCErrorSet(0, nullptr, 0);
        // A detached QLIBCProcExeclEx fails the same way, with -1 and QLIBC_ERR_OPERATION_FAILED.
        EXPECT_EQ(
            QLIBCProcExeclEx(ProbePath(), QLIBC_PROC_DAEMON, static_cast<const char *>(nullptr)),
            -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPERATION_FAILED);
    });
}

} // namespace
