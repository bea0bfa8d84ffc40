// Runs test code against fixed absolute paths (/proc/mounts, /tmpRoot,
// /dev/md0, /sbin/sfdisk, /volume1...) without touching the machine: the
// code runs in a forked child that has its own mount namespace and is
// chrooted into a temporary root that the test filled beforehand.
//
//   sandbox::Root root;
//   root.WriteFile("proc/mounts", "...");       // plain files and directories
//   root.Tmpfs("volume1", 4 << 20);             // mounted in the child only
//   root.Mount("p", "proc");                    // any file system without a device
//   root.BlockImage("dev/md0", 8);              // ext2 image on a loop device
//   root.HostPrograms();                        // /bin/sh, mount... from the host
//   auto r = root.Run([] { EXPECT_EQ(...); });  // gtest checks work inside
//   EXPECT_TRUE(r.ok);
//   EXPECT_TRUE(r.Logged(LOG_ERR, "..."));      // lines sent to /dev/log
//
// Every mount is made inside the child's namespace and disappears with it;
// loop devices are detached and the temporary directory is removed when the
// Root goes away. Only files under the temporary directory are created.
#ifndef TESTS_UNIT_ROOT_SANDBOX_HPP
#define TESTS_UNIT_ROOT_SANDBOX_HPP

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "forked_test.hpp"

namespace sandbox {

struct LogLine {
    int prio; // LOG_ERR, LOG_DEBUG...
    std::string text;
};

struct Result {
    bool ok = false; // the child ran the code and no check failed in it
    int status = -1; // raw wait status of the child
    std::vector<LogLine> log;

    // Number of lines with this priority and exactly this text.
    int Count(int prio, const std::string &text) const {
        int n = 0;
        for (const auto &l : log)
            n += (l.prio == prio && l.text == text) ? 1 : 0;
        return n;
    }
    bool Logged(int prio, const std::string &text) const { return Count(prio, text) > 0; }
    // Number of lines with this priority whose whole text matches the
    // pattern (for "file.cpp:\\d+ message").
    int CountLike(int prio, const std::string &pattern) const {
        std::regex re(pattern);
        int n = 0;
        for (const auto &l : log)
            n += (l.prio == prio && std::regex_match(l.text, re)) ? 1 : 0;
        return n;
    }
    bool LoggedLike(int prio, const std::string &pattern) const {
        return CountLike(prio, pattern) > 0;
    }
    // Every line, one per row, "<prio> text", for failure messages.
    std::string Dump() const {
        std::string s;
        for (const auto &l : log)
            s += "<" + std::to_string(l.prio) + "> " + l.text + "\n";
        return s;
    }
};

class Root {
  public:
    Root() {
        char tmpl[] = "/tmp/qsandbox-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_ = tmpl;
        root_ = base_ + "/root";
        MkdirAbs(root_);
        for (const char *d : {"dev", "proc", "tmp", "etc", "var/log"})
            Mkdir(d);
        ::chmod((root_ + "/tmp").c_str(), 01777);
        // /dev/null and /dev/zero as real character devices.
        ::mknod((root_ + "/dev/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3));
        ::mknod((root_ + "/dev/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5));
        OpenLogSocket();
    }

    ~Root() {
        if (logFd_ >= 0)
            ::close(logFd_);
        for (const auto &dev : loops_)
            std::system(("losetup -d " + dev + " >/dev/null 2>&1").c_str());
        // Nothing is mounted here in this namespace: the mounts lived in the
        // child's namespace only.
        std::system(("rm -rf --one-file-system '" + base_ + "'").c_str());
    }

    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    const std::string &Path() const { return root_; }
    // Path on the host of a path inside the root ("dev/md0").
    std::string HostPath(const std::string &rel) const { return root_ + "/" + rel; }

    void Mkdir(const std::string &rel) { MkdirAbs(HostPath(rel)); }

    void WriteFile(const std::string &rel, const std::string &content, mode_t mode = 0644) {
        std::string path = HostPath(rel);
        MkdirAbs(path.substr(0, path.rfind('/')));
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out)
                throw std::runtime_error("cannot write " + path);
        }
        ::chmod(path.c_str(), mode);
    }

    // The host's programs and libraries: /usr read-only (files written under
    // the root's usr/ beforehand take precedence), /bin, /sbin, /lib, /lib64
    // as links into it.
    void HostPrograms() {
        for (const char *d : {"bin", "sbin", "lib", "lib64"}) {
            Mkdir(std::string("usr/") + d);
            std::string link = HostPath(d);
            ::symlink((std::string("usr/") + d).c_str(), link.c_str());
        }
        hostUsr_ = true;
    }

    // A real proc file system at /proc: the mount table then lists what is
    // mounted inside the root, with paths as seen from it.
    void RealProc() { realProc_ = true; }

    // A tmpfs of the given size at the path, mounted in the child.
    void Tmpfs(const std::string &rel, unsigned long long bytes, const std::string &opts = "") {
        std::string data = "size=" + std::to_string(bytes);
        if (!opts.empty())
            data += "," + opts;
        Mount(rel, "tmpfs", data);
    }

    // Any file system without a device (tmpfs, proc...) at the path, mounted
    // in the child in the order of the calls; flags as mount(2) takes them.
    void Mount(const std::string &rel, const std::string &type, const std::string &data = "",
               unsigned long flags = 0) {
        Mkdir(rel);
        mounts_.push_back({HostPath(rel), type, data, flags});
    }

    // An ext2 file system image of the given size in MiB, attached to a free
    // loop device, with a block device node for it at the path. Returns the
    // loop device.
    std::string BlockImage(const std::string &rel, int mib) {
        std::string image = base_ + "/image" + std::to_string(loops_.size()) + ".ext2";
        std::string cmd =
            "mke2fs -q -F -t ext2 '" + image + "' " + std::to_string(mib) + "M >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("mke2fs failed");
        FILE *p = ::popen(("losetup -f --show '" + image + "'").c_str(), "r");
        if (p == nullptr)
            throw std::runtime_error("losetup failed");
        char line[64] = {};
        bool got = std::fgets(line, sizeof line, p) != nullptr;
        ::pclose(p);
        std::string dev = got ? std::string(line, std::strcspn(line, "\n")) : "";
        if (dev.empty())
            throw std::runtime_error("losetup gave no device");
        loops_.push_back(dev);
        struct stat st {};
        if (::stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            throw std::runtime_error("no block device " + dev);
        std::string node = HostPath(rel);
        MkdirAbs(node.substr(0, node.rfind('/')));
        if (::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
            throw std::runtime_error("mknod " + node + ": " + std::strerror(errno));
        return dev;
    }

    // Runs fn in the child and collects what it logged. Checks of gtest made
    // inside fn count: the result is ok only when none of them failed.
    Result Run(const std::function<void()> &fn) {
        Result r;
        pid_t pid = testutil::ForkTestChild(
            [this] {
                ::close(logFd_);
                std::string why = Enter();
                if (!why.empty()) {
                    std::fprintf(stderr, "sandbox: %s: %s\n", why.c_str(), std::strerror(errno));
                    std::fflush(nullptr);
                    ::_exit(3);
                }
                ::closelog();
            },
            fn);
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return r;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool blKilled = false;
        for (;;) {
            pollfd pfd{logFd_, POLLIN, 0};
            ::poll(&pfd, 1, 20);
            Drain(r.log);
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid)
                break;
            if (!blKilled && std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the sandboxed code did not end within 120 s";
                ::kill(pid, SIGKILL);
                blKilled = true;
            }
            if (w < 0 && errno != EINTR) {
                ADD_FAILURE() << "waitpid: " << std::strerror(errno);
                return r;
            }
        }
        Drain(r.log);
        r.status = status;
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            ADD_FAILURE() << "the sandbox could not be set up";
        return r;
    }

  private:
    struct MountSpec {
        std::string target;
        std::string type;
        std::string data;
        unsigned long flags;
    };

    static void MkdirAbs(const std::string &path) {
        std::string cur;
        for (std::size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                cur = path.substr(0, i);
                if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                    throw std::runtime_error("mkdir " + cur + ": " + std::strerror(errno));
            }
        }
    }

    void OpenLogSocket() {
        logFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = HostPath("dev/log");
        if (logFd_ < 0 || path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("cannot make the log socket");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(logFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the log socket");
        ::chmod(path.c_str(), 0666);
    }

    // "<PRI>Mmm dd hh:mm:ss TAG: text" as the C library sends it.
    void Drain(std::vector<LogLine> &out) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(logFd_, buf, sizeof buf - 1, 0);
            if (n <= 0)
                return;
            std::string msg(buf, static_cast<std::size_t>(n));
            LogLine line{-1, msg};
            if (msg.size() > 1 && msg[0] == '<') {
                std::size_t close = msg.find('>');
                if (close != std::string::npos) {
                    line.prio = std::atoi(msg.c_str() + 1) & 7;
                    std::size_t body = close + 1 + 16; // the time stamp and a blank
                    std::size_t colon = msg.find(": ", body < msg.size() ? body : msg.size());
                    if (colon != std::string::npos)
                        line.text = msg.substr(colon + 2);
                }
            }
            out.push_back(line);
        }
    }

    // A mount point below an earlier tmpfs is made after that was mounted.
    static bool MkdirInChild(const std::string &path) {
        try {
            MkdirAbs(path);
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    // In the child: private mounts, then chroot. Returns what failed.
    std::string Enter() {
        if (::unshare(CLONE_NEWNS) != 0)
            return "unshare";
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "make / private";
        if (hostUsr_) {
            std::string lower = "lowerdir=" + HostPath("usr") + ":/usr";
            if (::mount("overlay", HostPath("usr").c_str(), "overlay", MS_RDONLY, lower.c_str()) !=
                0)
                return "overlay /usr";
        }
        if (realProc_ && ::mount("proc", HostPath("proc").c_str(), "proc",
                                 MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            return "mount proc";
        for (const auto &m : mounts_)
            if (!MkdirInChild(m.target) || ::mount(m.type.c_str(), m.target.c_str(), m.type.c_str(),
                                                   m.flags, m.data.c_str()) != 0)
                return "mount " + m.type + " at " + m.target;
        if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0)
            return "chroot";
        return "";
    }

    std::string base_;
    std::string root_;
    int logFd_ = -1;
    bool hostUsr_ = false;
    bool realProc_ = false;
    std::vector<MountSpec> mounts_;
    std::vector<std::string> loops_;
};

} // namespace sandbox

#endif
