// The core of the sandboxes that run GoogleTest checks in a forked child:
// fork, set the child up, run the body, end the child with a status that
// tells whether a check failed in it, and wait for it.
#ifndef TESTS_UNIT_FORKED_TEST_HPP
#define TESTS_UNIT_FORKED_TEST_HPP

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace testutil {

namespace detail {

inline const ::testing::TestResult *CurrentResult() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? info->result() : nullptr;
}

inline int PartCount() {
    const auto *result = CurrentResult();
    return result != nullptr ? result->total_part_count() : 0;
}

// True when a check recorded from part nParts on failed.
inline bool FailedSince(int nParts) {
    const auto *result = CurrentResult();
    if (result == nullptr)
        return ::testing::Test::HasFailure();
    for (int i = nParts; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed())
            return true;
    return false;
}

} // namespace detail

// Child exit statuses besides 0 (no check failed) and 1 (one did).
constexpr int kChildThrew = 4;

// Forks; the child runs setUp (which ends the child itself when it cannot set
// up), then body, and never returns: it exits 0 when no check made in it
// failed (earlier ones of the same test in the parent do not count), 1 when
// one did, kChildThrew when body threw. Answers the child's pid, or -1 when
// fork failed.
inline pid_t ForkTestChild(const std::function<void()> &setUp, const std::function<void()> &body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    setUp();
    const int nPartsBefore = detail::PartCount();
    int code = 0;
    try {
        body();
    } catch (...) {
        std::fprintf(stderr, "sandbox: exception in the sandboxed code\n");
        code = kChildThrew;
    }
    ::closelog();
    std::fflush(nullptr);
    ::_exit(code != 0 ? code : detail::FailedSince(nPartsBefore) ? 1 : 0);
}

// Waits for the child; its wait status, or -1 when waitpid failed.
inline int WaitChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid)
            return status;
        if (w < 0 && errno != EINTR)
            return -1;
    }
}

} // namespace testutil

#endif
