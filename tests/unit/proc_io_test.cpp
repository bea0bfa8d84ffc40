// Reading and writing the pipes of child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

using qtest::RunInChild;

std::atomic<int> gSignals{0};
void CountSignal(int) {
    ++gSignals;
}

// Whether the thread is blocked in read or write (system calls 0 and 1).
bool BlockedInReadOrWrite(pid_t tid) {
    std::string text = qtest::ReadAll("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return text.starts_with("0 ") || text.starts_with("1 ");
}

// Interrupts the calling thread's blocked call `times` times, then runs
// `release` so that a further attempt of the call would succeed. Each signal
// is sent only once the thread is blocked in the call and the previous one
// was handled, so every signal interrupts one attempt.
class Interrupter {
  public:
    Interrupter(int times, std::function<void()> release)
        : m_tid(gettid()), m_target(pthread_self()), m_thread([this, times, release] {
              // A call that gave up early never blocks again: stop waiting
              // after two seconds.
              auto wait = [](auto done) {
                  for (int ms = 0; ms < 2000 && !done(); ++ms)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
              };
              for (int i = 0; i < times; ++i) {
                  wait([this] { return BlockedInReadOrWrite(m_tid); });
                  pthread_kill(m_target, SIGUSR1);
                  wait([i] { return gSignals > i; });
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              release();
          }) {}
    ~Interrupter() { m_thread.join(); }

  private:
    pid_t m_tid;
    pthread_t m_target;
    std::thread m_thread;
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

// Each wrapper retries a call interrupted by a signal: two interruptions
// are followed by a successful third attempt; after three the call fails,
// and errno is the caller's either way.
TEST(ProcIo, RetriesInterruptedCallsUpToThreeTimes) {
    QTEST_NEEDS_ROOT();
    enum Wrapper { kRead, kWrite, kFgets };
    struct Case {
        Wrapper wrapper;
        int interruptions;
        bool succeeds;
    } cases[] = {
        {kRead, 2, true},   {kRead, 3, false}, {kWrite, 2, true},
        {kWrite, 3, false}, {kFgets, 2, true}, {kFgets, 3, false},
    };
    RunInChild([&] {
        struct sigaction act {};
        act.sa_handler = CountSignal; // no SA_RESTART: calls fail with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &act, nullptr), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "wrapper " << c.wrapper << ", " << c.interruptions << " interruptions");
            Pipe p;
            gSignals = 0;
            bool ok = false;
            errno = 4321;
            if (c.wrapper == kWrite) {
                // Fill the pipe; the release drains it.
                fcntl(p.w, F_SETFL, O_NONBLOCK);
                char block[4096] = {};
                while (write(p.w, block, sizeof(block)) > 0) {
                }
                fcntl(p.w, F_SETFL, 0);
                fcntl(p.r, F_SETFL, O_NONBLOCK);
                errno = 4321;
                Interrupter in(c.interruptions, [&] {
                    char buf[4096];
                    while (read(p.r, buf, sizeof(buf)) > 0) {
                    }
                });
                ok = QLIBCProcWrite(p.w, "x", 1) == 1;
            } else if (c.wrapper == kRead) {
                Interrupter in(c.interruptions, [&] { (void)!write(p.w, "y", 1); });
                char buf[8];
                ok = QLIBCProcRead(p.r, buf, sizeof(buf)) == 1;
            } else {
                FILE *fp = fdopen(dup(p.r), "r");
                ASSERT_NE(fp, nullptr);
                Interrupter in(c.interruptions, [&] { (void)!write(p.w, "line\n", 5); });
                char buf[16];
                char *line = QLIBCProcFgets(buf, sizeof(buf), fp);
                ok = line == buf && std::string(buf) == "line\n";
                std::fclose(fp);
            }
            EXPECT_EQ(errno, 4321);
            EXPECT_EQ(ok, c.succeeds);
            if (!c.succeeds) {
                EXPECT_EQ(gSignals, 3) << "returned before the third interruption";
            }
        }
    });
}

TEST(ProcIo, PlainResultsPassThrough) {
    Pipe p;
    errno = 77;
    EXPECT_EQ(QLIBCProcWrite(p.w, "abc\ndef", 7), 7);
    close(p.w);
    p.w = -1;
    char buf[16];
    EXPECT_EQ(QLIBCProcRead(p.r, buf, 2), 2);
    FILE *fp = fdopen(dup(p.r), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_STREQ(QLIBCProcFgets(buf, sizeof(buf), fp), "c\n");
    EXPECT_STREQ(QLIBCProcFgets(buf, 3, fp), "de");
    EXPECT_STREQ(QLIBCProcFgets(buf, sizeof(buf), fp), "f");
    EXPECT_EQ(QLIBCProcFgets(buf, sizeof(buf), fp), nullptr) << "end of file";
    std::fclose(fp);
    EXPECT_EQ(QLIBCProcRead(p.r, buf, sizeof(buf)), 0) << "end of file";
    EXPECT_EQ(QLIBCProcRead(999, buf, sizeof(buf)), -1) << "bad descriptor";
    EXPECT_EQ(errno, 77);
}

TEST(ProcIo, BadArguments) {
    char buf[4];
    FILE *fp = std::fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    const std::pair<const char *, std::function<bool()>> cases[] = {
        {"read fd -1", [&] { return QLIBCProcRead(-1, buf, 1) == -1; }},
        {"read NULL", [&] { return QLIBCProcRead(0, nullptr, 1) == -1; }},
        {"read 0 bytes", [&] { return QLIBCProcRead(0, buf, 0) == -1; }},
        {"write fd -1", [&] { return QLIBCProcWrite(-1, buf, 1) == -1; }},
        {"write NULL", [&] { return QLIBCProcWrite(1, nullptr, 1) == -1; }},
        {"write 0 bytes", [&] { return QLIBCProcWrite(1, buf, 0) == -1; }},
        {"fgets NULL buffer", [&] { return QLIBCProcFgets(nullptr, 4, fp) == nullptr; }},
        {"fgets size 0", [&] { return QLIBCProcFgets(buf, 0, fp) == nullptr; }},
        {"fgets size -1", [&] { return QLIBCProcFgets(buf, -1, fp) == nullptr; }},
        {"fgets NULL stream", [&] { return QLIBCProcFgets(buf, 4, nullptr) == nullptr; }},
    };
    for (const auto &[name, call] : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        errno = 55;
        EXPECT_TRUE(call()) << name;
        EXPECT_EQ(errno, 55) << name;
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS) << name;
        EXPECT_STREQ(QLIBCErrorFileGet(), "proc_io") << name;
    }
    std::fclose(fp);
}

TEST(ProcAlive, ExistingProcessesOfAnyUser) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        EXPECT_EQ(QLIBCProcAlive(getpid()), 1);
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(QLIBCProcAlive(pid), 0) << "collected child";
        // 0 and -1 would ask about the process group and every process.
        EXPECT_EQ(QLIBCProcAlive(0), 0);
        EXPECT_EQ(QLIBCProcAlive(-1), 0);
        EXPECT_EQ(QLIBCProcAlive(-getpgrp()), 0);
        // Not allowed to signal it is still alive.
        ASSERT_EQ(setresuid(qtest::kUserId, qtest::kUserId, qtest::kUserId), 0);
        EXPECT_EQ(QLIBCProcAlive(1), 1);
    });
}

TEST(ProcReadPidFile, Contents) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        struct Case {
            const char *szText; // nullptr: no file
            int iWant;
        } cases[] = {
            {nullptr, -1},
            {"1234\n", 1234},
            {"1234", 1234},
            {"  42 rest", 42},
            {"abc\n", 0},
            {"", 0},
            // Never a pid at or below 0, nor one beyond the int range.
            {"0\n", 0},
            {"-1\n", 0},
            {"-2\n", 0},
            {"4294967295\n", 0},
            {"2147483648\n", 0},
            {"2147483647\n", 2147483647},
        };
        for (const auto &c : cases) {
            std::string path = "/run/qtest/pid";
            unlink(path.c_str());
            if (c.szText != nullptr) {
                ASSERT_TRUE(qtest::WriteAll(path, c.szText));
            }
            EXPECT_EQ(QLIBCProcReadPidFile(path.c_str()), c.iWant)
                << (c.szText ? c.szText : "(no file)");
        }
        EXPECT_EQ(QLIBCProcReadPidFile(nullptr), -1);
    });
}

} // namespace
