// Test helpers: temporary directories and whole-file reads and writes (from
// temp_files.hpp), and running a check in a child process, optionally inside a private mount
// namespace whose root is an empty tmpfs (so fixed paths such as /tmp or
// /etc.defaults can be used without touching the machine).
#ifndef TESTS_UNIT_ISOLATION_HPP
#define TESTS_UNIT_ISOLATION_HPP

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_files.hpp"

namespace testutil {

// Collects failed checks made in a child process, for the parent to assert.
struct Report {
    std::string text;
    template <class A, class B>
    void Eq(const A &a, const B &b, const char *szA, const char *szB, int line) {
        if (a == b)
            return;
        std::ostringstream ss;
        ss << "line " << line << ": " << szA << " == " << szB << " failed: " << a << " vs " << b
           << "\n";
        text += ss.str();
    }
    void True(bool ok, const char *szExpr, int line) {
        if (!ok)
            text += "line " + std::to_string(line) + ": " + szExpr + " is false\n";
    }
};
#define REPORT_EQ(r, a, b) (r).Eq((a), (b), #a, #b, __LINE__)
#define REPORT_TRUE(r, expr) (r).True(static_cast<bool>(expr), #expr, __LINE__)

// Runs fn in a forked child and returns the text it produced ("" when all its
// checks passed), or a note of how the child died.
inline std::string RunInChild(const std::function<std::string()> &fn) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = fn();
        const char *p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended with status " + std::to_string(status) + "\n";
    return out;
}

// Makes this process's mounts private and mounts a fresh tmpfs at the
// directory; returns "" or what failed. Only for use in a child.
inline std::string PrivateTmpfs(const char *szDir, const char *szOptions = nullptr) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make / private: ") + std::strerror(errno);
    if (::mount("tmpfs", szDir, "tmpfs", 0, szOptions) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return "";
}

// Runs fn in a child whose root is an empty tmpfs of a private mount
// namespace holding the directories /tmp, /etc.defaults, /var/log and
// /dev (with null). Nothing the child does is visible outside.
inline std::string RunInPrivateRoot(const std::function<std::string()> &fn) {
    return RunInChild([&]() -> std::string {
        // The real /tmp is covered first, so the new root lives only in the
        // namespace.
        std::string err = PrivateTmpfs("/tmp");
        if (!err.empty())
            return err;
        for (const char *d : {"/tmp/root", "/tmp/root/tmp", "/tmp/root/etc.defaults",
                              "/tmp/root/var", "/tmp/root/var/log", "/tmp/root/dev"})
            if (::mkdir(d, 0755) != 0)
                return std::string("mkdir ") + d + ": " + std::strerror(errno);
        ::chmod("/tmp/root/tmp", 01777);
        int fd = ::open("/tmp/root/dev/null", O_WRONLY | O_CREAT, 0666);
        if (fd >= 0)
            ::close(fd);
        if (::mount("/dev/null", "/tmp/root/dev/null", nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind /dev/null: ") + std::strerror(errno);
        if (::chroot("/tmp/root") != 0 || ::chdir("/") != 0)
            return std::string("chroot: ") + std::strerror(errno);
        return fn();
    });
}

} // namespace testutil

#endif
