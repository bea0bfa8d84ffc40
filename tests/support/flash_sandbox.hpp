// Runs a test body in a child process with private mounts, so that code that
// uses fixed paths (/tmp/update.progress, /dev/mtd0, /dev/log) can be tested
// without touching the machine: /tmp and /dev are fresh tmpfs mounts seen only
// by the child. Needs root. The child's system log goes to a socket at
// /dev/log whose lines the body can read.
#ifndef TESTS_UNIT_FLASH_SANDBOX_HPP
#define TESTS_UNIT_FLASH_SANDBOX_HPP

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forked_test.hpp"

namespace flashbox {

// Collects the datagrams sent to /dev/log.
class LogCatcher {
  public:
    LogCatcher() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        ::unlink(addr.sun_path);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            std::perror("bind /dev/log");
        ::closelog();
        reader_ = std::thread([this] {
            char buf[8192];
            for (;;) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                std::string line(buf, static_cast<size_t>(n));
                if (line.find("\x01sandbox-log-end\x01") != std::string::npos)
                    return;
                std::lock_guard<std::mutex> lock(mu_);
                lines_.push_back(line);
            }
        });
    }
    ~LogCatcher() { Stop(); }
    // Waits until every message sent so far has been read.
    std::vector<std::string> Lines() {
        Stop();
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // True when some message contains the text.
    bool Contains(const std::string &text) {
        for (const auto &l : Lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t Count(const std::string &text) {
        size_t n = 0;
        for (const auto &l : Lines())
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }

  private:
    void Stop() {
        if (!reader_.joinable())
            return;
        syslog(LOG_ERR, "\x01sandbox-log-end\x01");
        reader_.join();
        ::closelog();
    }
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

inline void Run(const std::function<void()> &body) {
    pid_t pid = testutil::ForkTestChild(
        [] {
            auto die = [](const char *what) {
                std::perror(what);
                std::fflush(nullptr);
                ::_exit(2);
            };
            if (::unshare(CLONE_NEWNS) != 0)
                die("unshare");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                die("mount private");
            if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                die("mount /tmp");
            if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
                die("mount /dev");
            if (::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
                ::mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5)) != 0)
                die("mknod");
            ::chmod("/dev/null", 0666);
            ::chmod("/dev/zero", 0666);
        },
        body);
    ASSERT_GE(pid, 0);
    int status = testutil::WaitChild(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "sandboxed body ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "sandboxed body failed (see its output above)";
}

} // namespace flashbox

#endif
