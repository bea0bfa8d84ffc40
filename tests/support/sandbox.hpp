// The one sandbox of the GoogleTest suites: runs test code in a forked child
// with its own mount namespace, so that code that uses fixed paths
// (/proc/mounts, /tmp/update.progress, /dev/mtd0, /etc/passwd, /dev/log...)
// is tested without touching the machine. Needs root.
//
// Two views of the file system:
//   qtest::Sandbox box;                          // own root: chroot into a
//   box.WriteFile("proc/mounts", "...");         // temporary root filled first
//   box.Tmpfs("volume1", 4 << 20);               // mounted in the child only
//   box.BlockImage("dev/md0", 8);                // ext2 image on a loop device
//   box.HostPrograms();                          // /bin/sh, mount... of the host
//
//   qtest::Sandbox box(qtest::Sandbox::View::Host);  // the machine's tree, with
//   box.Tmpfs("/tmp", 1 << 20);                  // private mounts over parts
//   box.PrivateDev();                            // /dev: a few nodes, nothing else
//   box.Users();                                 // the test users' database
//
//   auto r = box.Run([] { EXPECT_EQ(...); });    // gtest checks work inside
//   EXPECT_TRUE(r.ok);
//   EXPECT_TRUE(r.Logged(LOG_ERR, "..."));       // lines sent to /dev/log
//
// The child's /dev/log is caught by the parent (always in the own root, after
// CatchSyslog() in the host view); inside the child qtest::SyslogLines() and
// SyslogMark ask for the lines, and Result::log holds every one of them. Every mount is made
// in the child's namespace and disappears with it; loop devices are detached
// and the temporary directory is removed when the Sandbox goes away.
#ifndef QTEST_SANDBOX_HPP
#define QTEST_SANDBOX_HPP

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "syslog_catcher.hpp"
#include "temp_files.hpp"

// In a build with AddressSanitizer (or LeakSanitizer alone) the sandbox's
// child runs the leak check itself: it ends with _exit, which skips the check
// that the sanitizer makes at a normal exit.
#if defined(__SANITIZE_ADDRESS__)
#define QTEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QTEST_LEAK_CHECK 1
#endif
#endif
#ifdef QTEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// At the start of a test that needs the sandbox (or root for another reason):
// without root the test is skipped and says why.
#define QTEST_NEEDS_ROOT()                                                                         \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << ::qtest::detail::kNeedsRootReason;                                     \
    } while (0)

namespace qtest {

// Test users of the user database that Users() installs.
constexpr uid_t kUserId = 4201;    // "qtest", primary group 4201, also in 4300
constexpr uid_t kOtherId = 4202;   // "qother", primary group 4202
constexpr gid_t kSuppGroup = 4300; // "qsupp"
constexpr uid_t kUnknownId = 5555; // no entry

// What the parent learns of one run in the sandbox.
struct Result {
    bool ok = false; // the child ran the code and no check failed in it
    int status = -1; // raw wait status of the child
    std::vector<LogLine> log;

    // Number of lines with this level and exactly this text.
    int Count(int prio, const std::string &text) const {
        int n = 0;
        for (const auto &l : log)
            n += (l.prio == prio && l.text == text) ? 1 : 0;
        return n;
    }
    bool Logged(int prio, const std::string &text) const { return Count(prio, text) > 0; }
    // Number of lines with this level whose whole text matches the pattern
    // (for "file.cpp:\\d+ message").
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
    // Every line, one per row, for failure messages.
    std::string Dump() const { return DumpLines(log); }
};

namespace detail {

// The message of a line that a source file logged at error priority
// ("file.cpp:line message"; a trailing newline is not part of it).
inline bool ErrMessage(const LogLine &l, std::string &message) {
    static const std::regex source(R"([^ :]+\.cpp:\d+)");
    std::string t = l.text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const std::size_t sp = t.find(' ');
    if (l.prio != LOG_ERR || sp == std::string::npos || !std::regex_match(t.substr(0, sp), source))
        return false;
    message = t.substr(sp + 1);
    return true;
}

} // namespace detail

// The lines of the run logged at error priority with a source file and line
// in front whose message matches the pattern.
inline int CountErr(const Result &r, const std::string &pattern) {
    const std::regex re(pattern);
    int n = 0;
    std::string message;
    for (const auto &l : r.log)
        n += (detail::ErrMessage(l, message) && std::regex_match(message, re)) ? 1 : 0;
    return n;
}

// Whether such a line has exactly this text as its message.
inline bool Logged(const Result &r, const std::string &text) {
    std::string message;
    for (const auto &l : r.log)
        if (detail::ErrMessage(l, message) && message == text)
            return true;
    return false;
}

namespace detail {

// Child exit statuses besides 0 (no check failed) and 1 (one did).
constexpr int kChildThrew = 4;
constexpr int kSetUpFailed = 3;
constexpr int kLeaked = 5;

constexpr const char kNeedsRootReason[] =
    "needs root (private mount namespaces, chroot, loop devices)";

// Skips the current test, with the reason, when this process is not root.
inline bool SkipUnlessRoot() {
    if (::geteuid() == 0)
        return false;
    [] { GTEST_SKIP() << kNeedsRootReason; }();
    return true;
}

// The root directory of the child before its chroot, kept open for the leak
// check (-1 in a build without it).
inline int OpenRootForLeakCheck() {
#ifdef QTEST_LEAK_CHECK
    return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
    return -1;
#endif
}

// In the child, after the sandboxed code: true when LeakSanitizer finds memory
// that nothing reaches any more (its report is on the standard error). The
// check reads /proc and stops the child's threads as a tracer would, so the
// child first leaves its chroot; a child that gave up root, or that still
// cannot see a /proc (a sandbox within a sandbox's own root), goes unchecked.
inline bool LeakFound(int root) {
#ifdef QTEST_LEAK_CHECK
    if (::geteuid() != 0)
        return false;
    if (root >= 0 && ::fchdir(root) == 0)
        (void)!::chroot(".");
    // The check opens files of its own: code that used up the descriptors
    // under a small limit gets the room back (root may raise the limit).
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1024) {
        rl.rlim_cur = 1024;
        if (rl.rlim_max < rl.rlim_cur)
            rl.rlim_max = rl.rlim_cur;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return false;
    ::close(probe);
    if (::access("/proc/self/maps", R_OK) != 0 || ::access("/proc/self/task", R_OK | X_OK) != 0)
        return false;
    return __lsan_do_recoverable_leak_check() != 0;
#else
    (void)root;
    return false;
#endif
}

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

// In the sandbox's child: the socket on which the parent answers with the
// lines caught so far (-1: the log is not caught), and how far
// SyslogLines() has read.
inline int &ChildControl() {
    static int fd = -1;
    return fd;
}
inline std::size_t &ChildCursor() {
    static std::size_t cursor = 0;
    return cursor;
}

inline void MkdirAbs(const std::string &path, mode_t mode = 0755) {
    std::string cur;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            cur = path.substr(0, i);
            if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + cur + ": " + std::strerror(errno));
        }
    }
}

inline bool ReadFully(int fd, void *data, std::size_t size) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends every line as its length and its raw bytes, after their count (no
// SIGPIPE when the child is gone).
inline bool SendLines(int fd, const std::vector<LogLine> &lines) {
    std::string data;
    auto put = [&](const void *p, std::size_t n) { data.append(static_cast<const char *>(p), n); };
    std::uint32_t count = static_cast<std::uint32_t>(lines.size());
    put(&count, sizeof count);
    for (const auto &line : lines) {
        std::uint32_t n = static_cast<std::uint32_t>(line.raw.size());
        put(&n, sizeof n);
        put(line.raw.data(), line.raw.size());
    }
    for (std::size_t at = 0; at < data.size();) {
        ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// In the sandbox's child: every line caught so far, asked of the parent
// through a marker sent after them.
inline bool FetchLines(std::vector<LogLine> &lines) {
    if (ChildControl() < 0) {
        ADD_FAILURE() << "the system log is not caught in this sandbox";
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    bool sent = fd >= 0 && ::sendto(fd, kSyslogSyncMarker, std::strlen(kSyslogSyncMarker), 0,
                                    reinterpret_cast<sockaddr *>(&addr), sizeof addr) >= 0;
    if (fd >= 0)
        ::close(fd);
    std::uint32_t count = 0;
    if (!sent || !ReadFully(ChildControl(), &count, sizeof count)) {
        ADD_FAILURE() << "no answer from the sandbox's log catcher";
        return false;
    }
    lines.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t n = 0;
        if (!ReadFully(ChildControl(), &n, sizeof n))
            return false;
        std::string raw(n, '\0');
        if (n > 0 && !ReadFully(ChildControl(), raw.data(), n))
            return false;
        lines.push_back(ParseLogLine(raw));
    }
    return true;
}

} // namespace detail

// In the sandbox's child: the messages caught since the last call.
inline std::vector<LogLine> SyslogLines() {
    std::vector<LogLine> all;
    if (!detail::FetchLines(all) || all.size() < detail::ChildCursor())
        return {};
    std::vector<LogLine> lines(all.begin() + static_cast<std::ptrdiff_t>(detail::ChildCursor()),
                               all.end());
    detail::ChildCursor() = all.size();
    return lines;
}

// The texts of the messages caught since the last call; each must have been
// sent with this priority (facility and level).
inline std::vector<std::string> SyslogTexts(int priority) {
    std::vector<std::string> texts;
    for (const auto &line : SyslogLines()) {
        EXPECT_EQ(line.priority, priority) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// In the sandbox's child: the messages caught from its making on.
class SyslogMark {
  public:
    SyslogMark() {
        std::vector<LogLine> all;
        if (detail::FetchLines(all))
            from_ = all.size();
    }
    std::vector<LogLine> Lines() const {
        std::vector<LogLine> all;
        if (!detail::FetchLines(all) || all.size() < from_)
            return {};
        return std::vector<LogLine>(all.begin() + static_cast<std::ptrdiff_t>(from_), all.end());
    }
    // True when some message holds the text.
    bool Contains(const std::string &text) const { return Count(text) > 0; }
    std::size_t Count(const std::string &text) const {
        std::size_t n = 0;
        for (const auto &l : Lines())
            n += l.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    std::size_t from_ = 0;
};

class Sandbox {
  public:
    enum class View {
        OwnRoot, // chroot into a temporary root that the test fills first
        Host,    // the machine's tree, with private mounts over parts of it
    };

    explicit Sandbox(View view = View::OwnRoot) : view_(view) {
        char tmpl[] = "/tmp/qsandbox-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base_ = tmpl;
        if (view_ != View::OwnRoot)
            return;
        root_ = base_ + "/root";
        detail::MkdirAbs(root_);
        for (const char *d : {"dev", "proc", "tmp", "etc", "var/log"})
            Mkdir(d);
        ::chmod((root_ + "/tmp").c_str(), 01777);
        // /dev/null and /dev/zero as real character devices.
        ::mknod((root_ + "/dev/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3));
        ::mknod((root_ + "/dev/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5));
        syslog_ = true;
    }

    ~Sandbox() {
        for (const auto &dev : loops_)
            (void)!std::system(("losetup -d " + dev + " >/dev/null 2>&1").c_str());
        // Nothing is mounted here in this namespace: the mounts lived in the
        // child's namespace only.
        (void)!std::system(("rm -rf --one-file-system '" + base_ + "'").c_str());
    }

    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // ---- own root ---------------------------------------------------------
    const std::string &Path() const { return root_; }
    // Path on the host of a path inside the root ("dev/md0").
    std::string HostPath(const std::string &rel) const { return root_ + "/" + rel; }

    void Mkdir(const std::string &rel) { detail::MkdirAbs(HostPath(rel)); }

    void WriteFile(const std::string &rel, const std::string &content, mode_t mode = 0644) {
        std::string path = HostPath(rel);
        detail::MkdirAbs(path.substr(0, path.rfind('/')));
        if (!qtest::WriteAll(path, content))
            throw std::runtime_error("cannot write " + path);
        ::chmod(path.c_str(), mode);
    }

    // The host's programs and libraries: /usr read-only (files written under
    // the root's usr/ beforehand take precedence), /bin, /sbin, /lib, /lib64
    // as links into it.
    void HostPrograms() {
        for (const char *d : {"bin", "sbin", "lib", "lib64"}) {
            Mkdir(std::string("usr/") + d);
            std::string link = HostPath(d);
            (void)!::symlink((std::string("usr/") + d).c_str(), link.c_str());
        }
        hostUsr_ = true;
    }

    // A real proc file system at /proc: the mount table then lists what is
    // mounted inside the root, with paths as seen from it.
    void RealProc() { realProc_ = true; }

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
        detail::MkdirAbs(node.substr(0, node.rfind('/')));
        if (::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
            throw std::runtime_error("mknod " + node + ": " + std::strerror(errno));
        return dev;
    }

    // ---- both views -------------------------------------------------------
    // A tmpfs of the given size (0: the default) at the path as the child
    // sees it ("volume1" in the own root, "/tmp" in the host view), mounted
    // in the child.
    void Tmpfs(const std::string &path, unsigned long long bytes, const std::string &opts = "") {
        std::string data = bytes != 0 ? "size=" + std::to_string(bytes) : "";
        if (!opts.empty())
            data += (data.empty() ? "" : ",") + opts;
        Mount(path, "tmpfs", data);
    }

    // Any file system without a device (tmpfs, proc...) at the path, mounted
    // in the child in the order of the calls; flags as mount(2) takes them.
    void Mount(const std::string &path, const std::string &type, const std::string &data = "",
               unsigned long flags = 0) {
        if (view_ == View::OwnRoot)
            Mkdir(path);
        mounts_.push_back({Target(path), type, data, flags});
    }

    // A directory made in the child after the mounts (in a tmpfs, say).
    void ChildDir(const std::string &path, mode_t mode = 0755) {
        childDirs_.push_back({Target(path), mode});
    }

    // /etc/passwd and /etc/group of the test users (kUserId...).
    void Users() {
        const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                                   "qtest:x:4201:4201:test user:/nonexistent:/bin/false\n"
                                   "qother:x:4202:4202:other test user:/nonexistent:/bin/false\n";
        const std::string group = "root:x:0:\n"
                                  "daemon:x:1:\n"
                                  "users:x:100:\n"
                                  "qtest:x:4201:\n"
                                  "qother:x:4202:\n"
                                  "qsupp:x:4300:qtest\n";
        if (view_ == View::OwnRoot) {
            WriteFile("etc/passwd", passwd);
            WriteFile("etc/group", group);
            return;
        }
        if (!qtest::WriteAll(base_ + "/passwd", passwd) ||
            !qtest::WriteAll(base_ + "/group", group))
            throw std::runtime_error("cannot write the user database");
        ::chmod((base_ + "/passwd").c_str(), 0644);
        ::chmod((base_ + "/group").c_str(), 0644);
        ::chmod(base_.c_str(), 0755);
        users_ = true;
    }

    // ---- host view --------------------------------------------------------
    // A tmpfs over /dev holding null, zero, full, random, urandom and tty of
    // the host, and nothing else.
    void PrivateDev() { privateDev_ = true; }

    // Catches the child's /dev/log (implies PrivateDev in the host view).
    void CatchSyslog() {
        syslog_ = true;
        if (view_ == View::Host)
            privateDev_ = true;
    }

    // Runs fn in the child and collects what it logged. Checks of gtest made
    // inside fn count: the result is ok only when none of them failed.
    // Without root nothing can be set up: the test is skipped, with the
    // reason, and fn does not run.
    Result Run(const std::function<void()> &fn) {
        Result r;
        if (detail::SkipUnlessRoot())
            return r;
        std::unique_ptr<SyslogCatcher> catcher;
        if (syslog_) {
            catcher = std::make_unique<SyslogCatcher>(LogSocketPath());
            if (!catcher->ok()) {
                ADD_FAILURE() << "cannot bind the log socket " << LogSocketPath();
                return r;
            }
        }
        int ctl[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return r;
        }
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ctl[0]);
            Child(ctl[1], fn);
        }
        ::close(ctl[1]);
        if (pid < 0) {
            ::close(ctl[0]);
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return r;
        }
        Serve(catcher.get(), ctl[0], pid, r.status);
        ::close(ctl[0]);
        if (catcher)
            r.log = catcher->Lines();
        r.ok = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == detail::kSetUpFailed)
            ADD_FAILURE() << "the sandbox could not be set up";
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == detail::kLeaked)
            ADD_FAILURE() << "the sandboxed code leaked memory (LeakSanitizer's report is on the "
                             "standard error above)";
        return r;
    }

  private:
    struct MountSpec {
        std::string target;
        std::string type;
        std::string data;
        unsigned long flags;
    };
    struct DirSpec {
        std::string path;
        mode_t mode;
    };

    // The path where the child's mount goes, as this process names it
    // before the chroot.
    std::string Target(const std::string &path) const {
        return view_ == View::OwnRoot ? HostPath(path) : path;
    }

    // Where the parent binds the log socket: the own root's dev/log, or a
    // file that the child's /dev/log is bound to.
    std::string LogSocketPath() const {
        return view_ == View::OwnRoot ? HostPath("dev/log") : base_ + "/log";
    }

    // Catches the child's log lines while it runs, answers its requests for
    // them, and waits for it, killing it when it hangs.
    void Serve(SyslogCatcher *catcher, int ctl, pid_t pid, int &status) {
        // Generous: the exhaustive fault sweeps of a sanitizer build on a
        // small machine take minutes; this only stops a child that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
        bool blKilled = false;
        for (;;) {
            if (catcher != nullptr) {
                pollfd pfd{catcher->fd(), POLLIN, 0};
                ::poll(&pfd, 1, 20);
                for (int n = catcher->Drain(); n > 0; --n)
                    detail::SendLines(ctl, catcher->Lines());
            } else {
                ::usleep(2000);
            }
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid)
                break;
            if (w < 0 && errno != EINTR) {
                ADD_FAILURE() << "waitpid: " << std::strerror(errno);
                break;
            }
            if (!blKilled && std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the sandboxed code did not end within 900 s";
                ::kill(pid, SIGKILL);
                blKilled = true;
            }
        }
        // What the child sent before it ended.
        if (catcher != nullptr)
            catcher->Drain();
    }

    [[noreturn]] static void SetUpFailed(const std::string &what) {
        std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(detail::kSetUpFailed);
    }

    static void Bind(const std::string &from, const std::string &to) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            SetUpFailed("bind " + to);
    }

    // In the child: private mounts, then the chroot or the host view's
    // covers. Ends the child when something cannot be set up.
    void Enter() {
        if (view_ == View::Host && mounts_.empty() && childDirs_.empty() && !privateDev_ && !users_)
            return; // a plain child: nothing of the machine is covered
        if (::unshare(CLONE_NEWNS) != 0)
            SetUpFailed("unshare");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            SetUpFailed("make / private");
        if (hostUsr_) {
            std::string lower = "lowerdir=" + HostPath("usr") + ":/usr";
            if (::mount("overlay", HostPath("usr").c_str(), "overlay", MS_RDONLY, lower.c_str()) !=
                0)
                SetUpFailed("overlay /usr");
        }
        if (realProc_ && ::mount("proc", HostPath("proc").c_str(), "proc",
                                 MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            SetUpFailed("mount proc");
        if (view_ == View::Host)
            CoverHost();
        for (const auto &m : mounts_) {
            try {
                detail::MkdirAbs(m.target);
            } catch (const std::exception &) {
                SetUpFailed("mkdir " + m.target);
            }
            if (::mount(m.type.c_str(), m.target.c_str(), m.type.c_str(), m.flags,
                        m.data.c_str()) != 0)
                SetUpFailed("mount " + m.type + " at " + m.target);
        }
        for (const auto &d : childDirs_)
            if (::mkdir(d.path.c_str(), d.mode) != 0 || ::chmod(d.path.c_str(), d.mode) != 0)
                SetUpFailed("mkdir " + d.path);
        if (view_ == View::OwnRoot && (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0))
            SetUpFailed("chroot");
        if (view_ == View::Host)
            LeaveCoveredCwd();
    }

    // A working directory that a private mount now covers (a checkout under
    // /tmp, with a private /tmp) can no longer be reached by its path, and a
    // child that goes back to it by name fails: the child starts at / then.
    static void LeaveCoveredCwd() {
        char cwd[4096];
        struct stat here, named;
        if (::getcwd(cwd, sizeof cwd) != nullptr && ::stat(".", &here) == 0 &&
            ::stat(cwd, &named) == 0 && here.st_dev == named.st_dev && here.st_ino == named.st_ino)
            return;
        if (::chdir("/") != 0)
            SetUpFailed("chdir /");
    }

    // In the child, host view: the private /dev and the test users, made
    // before the mounts, which may cover the temporary directory.
    void CoverHost() {
        if (privateDev_) {
            // The host's nodes are reached through a second view of /dev
            // made before /dev is covered.
            std::string saved = base_ + "/hostdev";
            if (::mkdir(saved.c_str(), 0700) != 0 && errno != EEXIST)
                SetUpFailed("mkdir " + saved);
            if (::mount("/dev", saved.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                SetUpFailed("bind /dev");
            if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
                SetUpFailed("tmpfs on /dev");
            for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"}) {
                std::string node = std::string("/dev/") + name;
                int fd = ::open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
                if (fd < 0)
                    SetUpFailed("create " + node);
                ::close(fd);
                Bind(saved + "/" + name, node);
            }
            ::umount2(saved.c_str(), MNT_DETACH);
        }
        if (syslog_) {
            int fd = ::open("/dev/log", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0)
                SetUpFailed("create /dev/log");
            ::close(fd);
            Bind(LogSocketPath(), "/dev/log");
        }
        if (users_) {
            Bind(base_ + "/passwd", "/etc/passwd");
            Bind(base_ + "/group", "/etc/group");
        }
    }

    // The child: set up, run fn, and end with a status that tells whether a
    // check failed.
    [[noreturn]] void Child(int ctl, const std::function<void()> &fn) {
        // Start from the standard streams and the control socket alone,
        // whatever the test runner left open.
        if (closeInherited_ && ctl > 3)
            ::close_range(3, static_cast<unsigned>(ctl) - 1, 0);
        if (closeInherited_)
            ::close_range(static_cast<unsigned>(ctl) + 1, ~0U, 0);
        ::closelog();
        detail::ChildControl() = syslog_ ? ctl : -1;
        detail::ChildCursor() = 0;
        const int root = detail::OpenRootForLeakCheck();
        Enter();
        const int nPartsBefore = detail::PartCount();
        int code = 0;
        try {
            fn();
        } catch (...) {
            std::fprintf(stderr, "sandbox: exception in the sandboxed code\n");
            code = detail::kChildThrew;
        }
        ::closelog();
        std::fflush(nullptr);
        if (code == 0 && detail::FailedSince(nPartsBefore))
            code = 1;
        if (detail::LeakFound(root) && code == 0)
            code = detail::kLeaked;
        std::fflush(nullptr);
        ::_exit(code);
    }

  public:
    // The child starts from the standard streams alone (descriptors the
    // test opened before are closed in it).
    void CloseInherited() { closeInherited_ = true; }

  private:
    bool closeInherited_ = false;
    View view_;
    std::string base_;
    std::string root_;
    bool hostUsr_ = false;
    bool realProc_ = false;
    bool privateDev_ = false;
    bool syslog_ = false;
    bool users_ = false;
    std::vector<MountSpec> mounts_;
    std::vector<DirSpec> childDirs_;
    std::vector<std::string> loops_;
};

// What RunInChild adds to the host view: /run is always private (holding
// /run/quorsdk/lock and /run/qtest, scratch space every test user can
// write).
struct SandboxOptions {
    bool users = false;  // /etc/passwd and /etc/group of the test users
    bool syslog = false; // /dev/log caught, read by SyslogLines() and SyslogMark
    bool tmp = false;    // a private /tmp (mode 1777)
    bool dev = false;    // a private /dev (null, zero, full, random, urandom, tty)
};

// Runs body in the host view of the sandbox and fails the test when a check
// inside failed or the child did not end normally; without root the test is
// skipped.
inline void RunInChild(const SandboxOptions &opt, const std::function<void()> &body) {
    if (detail::SkipUnlessRoot())
        return;
    Sandbox box(Sandbox::View::Host);
    box.CloseInherited();
    box.Tmpfs("/run", 0, "mode=0755");
    box.ChildDir("/run/quorsdk");
    box.ChildDir("/run/quorsdk/lock");
    box.ChildDir("/run/qtest", 01777);
    if (opt.tmp)
        box.Tmpfs("/tmp", 0, "mode=1777");
    if (opt.dev)
        box.PrivateDev();
    if (opt.users)
        box.Users();
    if (opt.syslog)
        box.CatchSyslog();
    Result r = box.Run(body);
    EXPECT_TRUE(r.ok) << "sandboxed child failed, wait status " << r.status;
}

inline void RunInChild(const std::function<void()> &body) {
    RunInChild(SandboxOptions{}, body);
}

// ---- the probe program (tests/probe): what a child observes of itself ----

inline const char *ProbePath() {
#ifdef QTEST_PROC_PROBE
    return QTEST_PROC_PROBE;
#else
    return "";
#endif
}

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
    std::istringstream in(qtest::ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return r;
}

// A copy of the probe with the given owner and group, executable by all,
// under /run/qtest (RunInChild only).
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

// Runs fn in the sandbox's child and returns the text it produced, with
// " [child failed]" added when the child did not end well.
inline std::string TextFromChild(Sandbox &root, const std::function<std::string()> &fn) {
    auto r = root.Run([&] {
        std::string out = fn();
        FILE *f = std::fopen("/result", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    });
    std::string out = qtest::ReadAll(root.HostPath("result"), "<missing>");
    return r.ok ? out : out + " [child failed]";
}

// fn's text from a child in a sandbox with a root of its own. With a program
// given, the root also has the host's programs, that program as
// /usr/bin/cksum, and the machine's /proc (which the programs of a sanitizer
// build need).
inline std::string Isolated(const std::function<std::string()> &fn, const char *cksum = nullptr) {
    Sandbox root;
    if (cksum != nullptr) {
        root.HostPrograms();
        root.RealProc();
        std::string program = ReadAll(cksum, "<missing>");
        if (program == "<missing>")
            return std::string("no program ") + cksum;
        root.WriteFile("usr/bin/cksum", program, 0755);
    }
    return TextFromChild(root, fn);
}

} // namespace qtest

#endif
