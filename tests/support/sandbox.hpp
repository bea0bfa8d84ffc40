// Test support: runs a test body in a forked child inside a private mount
// namespace (tmpfs over /run, optionally a user database of test users and a
// socket that catches the system log), so that fixed paths and process-wide
// state of the real machine are never touched. GoogleTest failures inside
// the child fail the calling test.
#ifndef QTEST_SANDBOX_HPP
#define QTEST_SANDBOX_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forked_test.hpp"
#include "temp_files.hpp"

namespace qtest {

// The probe program (tests/probe): reports what a child observes.
inline const char *ProbePath() {
    return QTEST_PROC_PROBE;
}

// Test users of the sandbox's user database.
constexpr uid_t kUserId = 4201;    // "qtest", primary group 4201, also in 4300
constexpr uid_t kOtherId = 4202;   // "qother", primary group 4202
constexpr gid_t kSuppGroup = 4300; // "qsupp"
constexpr uid_t kUnknownId = 5555; // no entry

struct SandboxOptions {
    bool users = false;  // /etc/passwd and /etc/group of the test users
    bool syslog = false; // /dev/log is a socket read by SyslogLines()
};

// Waits up to ten seconds for a file to appear.
inline bool WaitForFile(const std::string &path) {
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Targets of the calling process's open descriptors.
inline std::map<int, std::string> OpenFds() {
    std::map<int, std::string> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char buf[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (n >= 0)
            fds[fd] = std::string(buf, static_cast<size_t>(n));
    }
    return fds;
}

// A probe report: every key with its values in order.
struct Report {
    std::multimap<std::string, std::string> values;
    std::string Get(const std::string &key) const {
        auto it = values.find(key);
        return it == values.end() ? "<none>" : it->second;
    }
    std::vector<std::string> All(const std::string &key) const {
        std::vector<std::string> out;
        auto [b, e] = values.equal_range(key);
        for (auto it = b; it != e; ++it)
            out.push_back(it->second);
        return out;
    }
    std::map<int, std::string> Fds() const {
        std::map<int, std::string> fds;
        for (const auto &[k, v] : values)
            if (k.rfind("fd.", 0) == 0)
                fds[std::stoi(k.substr(3))] = v;
        return fds;
    }
};

inline Report ReadReport(const std::string &path) {
    Report r;
    std::istringstream in(testutil::ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return r;
}

namespace detail {

inline int &LogSocket() {
    static int fd = -1;
    return fd;
}

[[noreturn]] inline void SetUpFailed(const char *what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::fflush(nullptr);
    _exit(2);
}

inline void MountPrivate() {
    if (unshare(CLONE_NEWNS) != 0)
        SetUpFailed("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        SetUpFailed("make / private");
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        SetUpFailed("tmpfs on /run");
    if (mkdir("/run/quorsdk", 0755) != 0 || mkdir("/run/quorsdk/lock", 0755) != 0)
        SetUpFailed("mkdir /run/quorsdk/lock");
    // Scratch space that every test user can write.
    if (mkdir("/run/qtest", 01777) != 0 || chmod("/run/qtest", 01777) != 0)
        SetUpFailed("mkdir /run/qtest");
}

inline void BindFile(const std::string &from, const char *to) {
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0)
        SetUpFailed(to);
}

inline void SetUpUsers() {
    if (mkdir("/run/qtest-etc", 0755) != 0)
        SetUpFailed("mkdir /run/qtest-etc");
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                         "qtest:x:4201:4201:test user:/nonexistent:/bin/false\n"
                         "qother:x:4202:4202:other test user:/nonexistent:/bin/false\n";
    std::string group = "root:x:0:\n"
                        "daemon:x:1:\n"
                        "users:x:100:\n"
                        "qtest:x:4201:\n"
                        "qother:x:4202:\n"
                        "qsupp:x:4300:qtest\n";
    if (!testutil::WriteAll("/run/qtest-etc/passwd", passwd) ||
        !testutil::WriteAll("/run/qtest-etc/group", group))
        SetUpFailed("write user database");
    BindFile("/run/qtest-etc/passwd", "/etc/passwd");
    BindFile("/run/qtest-etc/group", "/etc/group");
}

// A tmpfs over /dev with the few device nodes the code needs, and a socket
// at /dev/log.
inline void SetUpSyslog() {
    char saved[] = "/tmp/qtest-dev-XXXXXX";
    if (mkdtemp(saved) == nullptr)
        SetUpFailed("mkdtemp");
    if (mount("/dev", saved, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        SetUpFailed("bind /dev");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        SetUpFailed("tmpfs on /dev");
    for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string node = std::string("/dev/") + name;
        int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            SetUpFailed("create device placeholder");
        close(fd);
        BindFile(std::string(saved) + "/" + name, node.c_str());
    }
    umount2(saved, MNT_DETACH);
    rmdir(saved);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod("/dev/log", 0666) != 0)
        SetUpFailed("bind /dev/log");
    LogSocket() = fd;
    closelog();
}

} // namespace detail

// One message caught at /dev/log: its priority value and its text after
// the program name.
struct LogLine {
    int priority;
    std::string text;
};

// The messages logged since the last call (child of RunInChild with syslog).
inline std::vector<LogLine> SyslogLines() {
    std::vector<LogLine> lines;
    char buf[8192];
    ssize_t n;
    while ((n = recv(detail::LogSocket(), buf, sizeof(buf), 0)) > 0) {
        std::string msg(buf, static_cast<size_t>(n));
        LogLine line{-1, msg};
        if (msg.size() > 2 && msg[0] == '<') {
            line.priority = std::atoi(msg.c_str() + 1);
            auto colon = msg.find(": ");
            if (colon != std::string::npos)
                line.text = msg.substr(colon + 2);
        }
        lines.push_back(line);
    }
    return lines;
}

// The texts of the caught messages, for simple comparisons.
inline std::vector<std::string> SyslogTexts(int priority) {
    std::vector<std::string> texts;
    for (const auto &line : SyslogLines()) {
        EXPECT_EQ(line.priority, priority) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// Runs body in a forked child inside the sandbox and fails the test when a
// check inside it failed or it did not end normally.
inline void RunInChild(const SandboxOptions &opt, const std::function<void()> &body) {
    pid_t pid = testutil::ForkTestChild(
        [&] {
            alarm(120); // a hang becomes a failure
            // Start from the standard streams alone, whatever the test runner
            // left open.
            close_range(3, ~0U, 0);
            detail::MountPrivate();
            if (opt.users)
                detail::SetUpUsers();
            if (opt.syslog)
                detail::SetUpSyslog();
        },
        body);
    ASSERT_GE(pid, 0) << "fork failed";
    int status = testutil::WaitChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "sandboxed child failed, wait status " << status;
}

inline void RunInChild(const std::function<void()> &body) {
    RunInChild(SandboxOptions{}, body);
}

// A copy of the probe with the given owner and group, executable by all,
// under /run/qtest (sandbox only).
inline std::string OwnedProbe(const std::string &name, uid_t uid, gid_t gid) {
    std::string path = "/run/qtest/" + name;
    std::ifstream in(ProbePath(), std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
}

} // namespace qtest

#endif
