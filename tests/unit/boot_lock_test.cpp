// The boot lock and the boot partition's mounts, run in a sandboxed child
// (private mount namespace, chroot into a temporary root) that also takes a
// private IPC namespace for the semaphore. The root holds a block node of a
// loop-backed ext2 image as /dev/quorboot2 and the kernel's quor_* files as
// plain files, the install flag as a FIFO that the test reads back, and
// /proc/self from a real proc for the mount table.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "quor/boot.h"
#include "sandbox.hpp"

namespace {

constexpr const char kDynModule[] = "proc/sys/kernel/quor_dyn_module";
constexpr const char kFlag[] = "proc/sys/kernel/quor_install_flag";

// Everything written into the install flag so far (the test holds the FIFO
// open for reading and writing, so no byte is lost between writers).
class FlagRecorder {
  public:
    FlagRecorder() : fd_(::open(QUOR_INSTALL_FLAG, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~FlagRecorder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string Take() {
        std::string s;
        char buf[64];
        ssize_t n;
        while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }

  private:
    int fd_;
};

int SemValue() {
    int id = ::semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -100 : ::semctl(id, 0, GETVAL);
}

// Whether a file system is mounted at the boot mount point.
bool Mounted() {
    struct stat mp, parent;
    return ::stat(QUOR_BOOT_MOUNT_POINT, &mp) == 0 && ::stat("/tmp", &parent) == 0 &&
           mp.st_dev != parent.st_dev;
}

// Semaphores of the child's own: the machine's boot lock is never touched.
void PrivateIpc() {
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
}

class BootLock : public ::testing::Test {
  protected:
    void SetUp() override {
        QTEST_NEEDS_ROOT();
        root_.HostPrograms();
        root_.BlockImage("dev/quorboot2", 1);
        root_.Mkdir("proc/sys/kernel");
        // The mount table that each mount is checked against, from a real
        // proc beside the plain files of the kernel's.
        root_.Mount("hostproc", "proc");
        ASSERT_EQ(::symlink("/hostproc/self", root_.HostPath("proc/self").c_str()), 0);
    }
    // dynModule nullptr: no quor_dyn_module; flag false: no install flag.
    void Platform(const char *dynModule, bool flag = true) {
        if (dynModule != nullptr)
            root_.WriteFile(kDynModule, dynModule);
        if (flag) {
            ASSERT_EQ(::mkfifo(root_.HostPath(kFlag).c_str(), 0666), 0);
        }
    }
    qtest::Sandbox root_;
};

TEST_F(BootLock, SemaphoreIsCreatedOnceWithValueOne) {
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        EXPECT_EQ(SemValue(), -100);
        int a = -1, b = -1;
        EXPECT_EQ(QUORBootSemGet(&a), 1);
        EXPECT_EQ(SemValue(), 1);
        // An existing set is opened as it is, its value untouched.
        struct sembuf op {
            0, -1, 0
        };
        ASSERT_EQ(::semop(a, &op, 1), 0);
        EXPECT_EQ(QUORBootSemGet(&b), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(QUORBootSemGet(nullptr), 0);
    });
    EXPECT_TRUE(r.ok);
}

TEST_F(BootLock, LockAndUnlockOnUsbBootRaiseAndLowerTheFlag) {
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        EXPECT_EQ(QUORBootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(flag.Take(), "1");
        EXPECT_EQ(QUORBootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "0");
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

TEST_F(BootLock, FlagIsLeftAloneWithoutUsbBoot) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *dynModule;
        int openFailures; // logged by the USB-boot query at lock and unlock
    } cases[] = {{"0\n", 0}, {"zero\n", 0}, {nullptr, 2}};
    for (const auto &c : cases) {
        qtest::Sandbox root;
        root.HostPrograms();
        root.Mkdir("proc/sys/kernel");
        if (c.dynModule != nullptr)
            root.WriteFile(kDynModule, c.dynModule);
        ASSERT_EQ(::mkfifo(root.HostPath(kFlag).c_str(), 0666), 0);
        auto r = root.Run([] {
            PrivateIpc();
            FlagRecorder flag;
            EXPECT_EQ(QUORBootLock(), 1);
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(QUORBootUnlock(), 1);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(flag.Take(), "");
        });
        EXPECT_TRUE(r.ok) << (c.dynModule ? c.dynModule : "no quor_dyn_module");
        EXPECT_EQ(r.CountLike(LOG_ERR, R"(manutil_is_usb_boot\.cpp\(\d+\): failed to open )"
                                       R"(/proc/sys/kernel/quor_dyn_module)"),
                  c.openFailures)
            << r.Dump();
    }
}

TEST_F(BootLock, MissingInstallFlagGivesTheSemaphoreBack) {
    Platform("1\n", false);
    auto r = root_.Run([] {
        PrivateIpc();
        EXPECT_EQ(QUORBootLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        // The mount takes place all the same; its unmount releases nothing
        // that was not taken.
        EXPECT_EQ(QUORBootMount(), 0);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_lock\.cpp\(\d+\): failed to open )"
                                   R"(/proc/sys/kernel/quor_install_flag)"),
              2)
        << r.Dump();
}

TEST_F(BootLock, MountAndUnmountSequence) {
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        EXPECT_EQ(QUORBootMount(), 0);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(flag.Take(), "1");
        struct stat st;
        EXPECT_EQ(::stat(QUOR_BOOT_MOUNT_POINT "/lost+found", &st), 0) << "not the ext2 image";
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "0");
        // Another mount; switch 2 unmounts.
        EXPECT_EQ(QUORBootDevMountSet(nullptr, 1), 0);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(QUORBootDevMountSet(nullptr, 2), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "10");
        // Unmounting with nothing mounted answers 0 and releases nothing.
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "");
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

TEST_F(BootLock, EfiPartitionUnderTheSameLock) {
    Platform("1\n");
    root_.BlockImage("dev/quorboot1", 1);
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        EXPECT_EQ(QUORBootEfiMountSet(1), 0);
        struct stat efi, boot;
        ASSERT_EQ(::stat(QUOR_EFI_MOUNT_POINT "/lost+found", &efi), 0) << "not mounted";
        ASSERT_EQ(::stat("/boot", &boot), 0);
        EXPECT_NE(efi.st_dev, boot.st_dev);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(QUORBootEfiMountSet(0), 0);
        EXPECT_NE(::stat(QUOR_EFI_MOUNT_POINT "/lost+found", &efi), 0) << "still mounted";
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "10");
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// The numbers of the mounts at path, the top one last.
std::vector<std::string> MountIdsAt(const char *path) {
    std::vector<std::string> ids;
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    char line[8192], id[32], at[4096];
    while (table != nullptr && std::fgets(line, sizeof line, table) != nullptr) {
        if (std::sscanf(line, "%31s %*s %*s %*s %4095s", id, at) == 2 && std::strcmp(at, path) == 0)
            ids.emplace_back(id);
    }
    if (table != nullptr)
        std::fclose(table);
    return ids;
}

// A process that works in a directory (its working directory there) until
// it is let go, as a user's shell left in the mounted partition would.
class WorkingIn {
  public:
    explicit WorkingIn(const char *dir) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char c = ::chdir(dir) == 0 ? '1' : '0';
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            ::close(hold_[1]);
            (void)::read(hold_[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char c = 0;
        there_ = ::read(ready[0], &c, 1) == 1 && c == '1';
        ::close(ready[0]);
    }
    ~WorkingIn() { LetGo(); }
    bool There() const { return there_; }
    void LetGo() {
        if (pid_ <= 0)
            return;
        ::close(hold_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool there_ = false;
};

TEST_F(BootLock, PartitionLeftMountedIsMountedAgainOrUsedWhileBusy) {
    // A run killed before its unmount leaves the partition mounted at the
    // mount point; a user may work in it. The next mount takes the left
    // mounts off and mounts it afresh, or, while it is busy, uses it as it
    // is; the unmount before a fresh mount detaches a busy one.
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, 0755), 0);
        for (int left : {1, 2}) {
            SCOPED_TRACE(left);
            // Read-only, which the mount of the run is not; the second one
            // over the first, as a bind of its root (the kernel refuses the
            // same file system mounted twice in one place).
            ASSERT_EQ(::mount(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT, "ext2", MS_RDONLY, nullptr),
                      0);
            if (left == 2) {
                ASSERT_EQ(::mount(QUOR_BOOT_MOUNT_POINT, QUOR_BOOT_MOUNT_POINT, nullptr, MS_BIND,
                                  nullptr),
                          0);
            }
            EXPECT_EQ(QUORBootMount(), 0);
            EXPECT_EQ(MountIdsAt(QUOR_BOOT_MOUNT_POINT).size(), 1u);
            struct statvfs vfs;
            ASSERT_EQ(::statvfs(QUOR_BOOT_MOUNT_POINT, &vfs), 0);
            EXPECT_EQ(vfs.f_flag & ST_RDONLY, 0u) << "not mounted anew";
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(QUORBootUmount(), 0);
            EXPECT_FALSE(Mounted());
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(flag.Take(), "10");
        }
        // Busy: used as it is, then detached for a fresh mount, which a
        // plain unmount takes off again.
        ASSERT_EQ(::mount(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT, "ext2", 0, nullptr), 0);
        const auto left = MountIdsAt(QUOR_BOOT_MOUNT_POINT);
        WorkingIn user(QUOR_BOOT_MOUNT_POINT);
        ASSERT_TRUE(user.There());
        EXPECT_EQ(QUORBootMount(), 0);
        EXPECT_EQ(MountIdsAt(QUOR_BOOT_MOUNT_POINT), left);
        EXPECT_EQ(QUORBootUmountDetached(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(QUORBootMount(), 0);
        const auto fresh = MountIdsAt(QUOR_BOOT_MOUNT_POINT);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_NE(fresh, left);
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "1010");
        // Not busy: the unmount before a fresh mount is a plain one.
        user.LetGo();
        EXPECT_EQ(QUORBootMount(), 0);
        EXPECT_EQ(QUORBootUmountDetached(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(SemValue(), 1);
        // Something else mounted there and busy is neither detached nor
        // taken for the partition: the partition is mounted over it.
        ASSERT_EQ(::mount("tmpfs", QUOR_BOOT_MOUNT_POINT, "tmpfs", 0, nullptr), 0);
        {
            WorkingIn other(QUOR_BOOT_MOUNT_POINT);
            ASSERT_TRUE(other.There());
            EXPECT_EQ(QUORBootMount(), 0);
            EXPECT_EQ(MountIdsAt(QUOR_BOOT_MOUNT_POINT).size(), 2u);
            struct stat st;
            EXPECT_EQ(::stat(QUOR_BOOT_MOUNT_POINT "/lost+found", &st), 0);
            EXPECT_EQ(QUORBootUmountDetached(), 0);
            EXPECT_EQ(QUORBootUmountDetached(), 0);
            EXPECT_EQ(MountIdsAt(QUOR_BOOT_MOUNT_POINT).size(), 1u);
        }
        ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_lock\.cpp:\d+ \[/dev/quorboot2\] was left mounted on )"
                                   R"(\[/tmp/bootmnt\]: unmounted, to be mounted again$)"),
              3)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR,
                          R"(boot_lock\.cpp:\d+ \[/dev/quorboot2\] is mounted on )"
                          R"(\[/tmp/bootmnt\] already and in use \(busy\): used as it is$)"),
              1)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR,
                          R"(boot_lock\.cpp:\d+ \[/dev/quorboot2\] on \[/tmp/bootmnt\] is )"
                          R"(in use \(busy\): detached from there, it stays with the )"
                          R"(processes that use it$)"),
              1)
        << r.Dump();
    EXPECT_EQ(r.log.size(), 5u) << r.Dump();
}

TEST_F(BootLock, MountedAtKnowsThePartitionByItsDeviceNumberAndRoot) {
    Platform("1\n");
    auto r = root_.Run([] {
        ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, 0755), 0);
        ASSERT_EQ(::mkdir("/tmp/whole", 0755), 0);
        ASSERT_EQ(::mount(QUOR_BOOT_DEVICE, "/tmp/whole", "ext2", 0, nullptr), 0);
        ASSERT_EQ(::mkdir("/tmp/whole/sub", 0755), 0);
        struct Case {
            const char *what;
            const char *source; // what is mounted at the mount point, bottom first
            const char *type;
            int answer;
        } cases[] = {
            {"nothing mounted", nullptr, nullptr, 0},
            {"the partition", QUOR_BOOT_DEVICE, "ext2", 1},
            {"the partition's root bound there", "/tmp/whole", "bind", 1},
            {"a directory inside the partition bound there", "/tmp/whole/sub", "bind", 0},
            {"a tmpfs that names the partition as its source", QUOR_BOOT_DEVICE, "tmpfs", 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            if (c.source != nullptr) {
                const bool bind = std::strcmp(c.type, "bind") == 0;
                ASSERT_EQ(::mount(c.source, QUOR_BOOT_MOUNT_POINT, bind ? nullptr : c.type,
                                  bind ? MS_BIND : 0, nullptr),
                          0);
            }
            EXPECT_EQ(QUORBootMountedAt(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT), c.answer);
            if (c.answer == 1) {
                // Another file system over it hides it.
                ASSERT_EQ(::mount("tmpfs", QUOR_BOOT_MOUNT_POINT, "tmpfs", 0, nullptr), 0);
                EXPECT_EQ(QUORBootMountedAt(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT), 0);
                ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
            }
            if (c.source != nullptr) {
                ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
            }
        }
        // Only a block device is asked about.
        errno = 0;
        EXPECT_EQ(QUORBootMountedAt("/tmp/whole", QUOR_BOOT_MOUNT_POINT), -1);
        EXPECT_EQ(errno, ENOTBLK);
        EXPECT_EQ(QUORBootMountedAt("/dev/none", QUOR_BOOT_MOUNT_POINT), -1);
        ASSERT_EQ(::umount("/tmp/whole"), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

TEST_F(BootLock, UnmountableDeviceAndPlantedMountPoint) {
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        // Not ext2, and this kernel has no vfat either.
        ASSERT_EQ(::mknod("/dev/garbage", S_IFCHR | 0600, makedev(1, 3)), 0);
        EXPECT_EQ(QUORBootDevMountSet("/dev/garbage", 1), -1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "10");
        EXPECT_EQ(QUORBootDevMountSet("/dev/none", 1), -1);
        EXPECT_EQ(SemValue(), 1);
        // A link in place of the mount point is removed, never followed:
        // the mount point is made again as a directory of its own.
        ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT), 0);
        ASSERT_EQ(::mkdir("/tmp/elsewhere", 0755), 0);
        ASSERT_EQ(::symlink("/tmp/elsewhere", QUOR_BOOT_MOUNT_POINT), 0);
        flag.Take();
        EXPECT_EQ(QUORBootMount(), 0);
        EXPECT_EQ(flag.Take(), "1");
        struct stat inner, tmp, mp;
        ASSERT_EQ(::stat("/tmp/elsewhere", &inner), 0);
        ASSERT_EQ(::stat("/tmp", &tmp), 0);
        EXPECT_EQ(inner.st_dev, tmp.st_dev) << "mounted through the link";
        ASSERT_EQ(::lstat(QUOR_BOOT_MOUNT_POINT, &mp), 0);
        EXPECT_TRUE(S_ISDIR(mp.st_mode));
        EXPECT_NE(mp.st_dev, tmp.st_dev) << "not mounted at the mount point";
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "0");
        // What cannot be removed (a file with a mount on it) fails the mount
        // with the path in the log, and errno tells the caller so.
        ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT), 0);
        ASSERT_EQ(::close(::open(QUOR_BOOT_MOUNT_POINT, O_WRONLY | O_CREAT, 0644)), 0);
        ASSERT_EQ(::close(::open("/tmp/file", O_WRONLY | O_CREAT, 0644)), 0);
        ASSERT_EQ(::mount("/tmp/file", QUOR_BOOT_MOUNT_POINT, nullptr, MS_BIND, nullptr), 0);
        errno = 0;
        EXPECT_EQ(QUORBootMount(), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(flag.Take(), "10");
        ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_lock\.cpp\(\d+\): failed to mount boot device )"
                                   R"(/dev/garbage /tmp/bootmnt \(errno:\d+\))"),
              1)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_lock\.cpp\(\d+\): failed to mount boot device )"
                                   R"(/dev/none /tmp/bootmnt \(errno:\d+\))"),
              1)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ removed what stood at the mount )"
                                   R"(point \[/tmp/bootmnt\])"),
              1)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ cannot remove what stands at the )"
                                   R"(mount point \[/tmp/bootmnt\] \(Device or resource busy\))"),
              1)
        << r.Dump();
    // No mkdir ran.
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(.*failed to mkdir.*)"), 0) << r.Dump();
}

TEST_F(BootLock, RefusedMountPointIsToldByItsCause) {
    // What the mount point's refusal answers, and what a mount on it leaves
    // in errno for its caller; "failed to mkdir." only where a mkdir failed.
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        ASSERT_EQ(::mkdir("/tmp/ro", 0755), 0);
        struct Case {
            const char *what;
            std::function<void()> plant, undo;
            int ready;
            int mountErrno;
        } cases[] = {
            {"another user's directory with a mount on it",
             [] {
                 ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, 0755), 0);
                 ASSERT_EQ(::chown(QUOR_BOOT_MOUNT_POINT, 4201, 4201), 0);
                 ASSERT_EQ(::mount("tmpfs", QUOR_BOOT_MOUNT_POINT, "tmpfs", 0, "uid=4201"), 0);
             },
             [] {
                 ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
                 ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT), 0);
             },
             QUOR_MOUNT_POINT_HELD, EEXIST},
            {"another user's directory with a mount inside",
             [] {
                 ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, 0755), 0);
                 ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT "/in", 0755), 0);
                 ASSERT_EQ(::chown(QUOR_BOOT_MOUNT_POINT, 4201, 4201), 0);
                 ASSERT_EQ(::mount("tmpfs", QUOR_BOOT_MOUNT_POINT "/in", "tmpfs", 0, nullptr), 0);
             },
             [] {
                 ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT "/in"), 0);
                 ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT "/in"), 0);
                 ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT), 0);
             },
             QUOR_MOUNT_POINT_HELD, EEXIST},
            {"nothing, in a directory that cannot be written",
             [] { ASSERT_EQ(::mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, nullptr), 0); },
             [] { ASSERT_EQ(::umount("/tmp/ro"), 0); }, QUOR_MOUNT_POINT_NOT_MADE, EROFS},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const bool ro = c.ready == QUOR_MOUNT_POINT_NOT_MADE;
            const char *at = ro ? "/tmp/ro/bootmnt" : QUOR_BOOT_MOUNT_POINT;
            c.plant();
            EXPECT_EQ(QUORBootMountPointReady(at), c.ready);
            errno = 0;
            EXPECT_EQ(QUORBootFsMount(QUOR_BOOT_DEVICE, at), -1);
            EXPECT_EQ(errno, c.mountErrno) << std::strerror(errno);
            if (!ro) {
                errno = 0;
                EXPECT_EQ(QUORBootMount(), -1);
                EXPECT_EQ(errno, c.mountErrno) << std::strerror(errno);
                EXPECT_EQ(SemValue(), 1);
            }
            c.undo();
        }
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ cannot remove what stands at the )"
                                   R"(mount point \[/tmp/bootmnt\] \(Device or resource busy\))"),
              6)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ cannot make the mount point )"
                                   R"(\[/tmp/ro/bootmnt\] \(Read-only file system\))"),
              2)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_lock\.cpp\(\d+\): failed to mkdir\. )"
                                   R"(\[/tmp/ro/bootmnt\]$)"),
              1)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(.*failed to mkdir.*)"), 1) << r.Dump();
}

// Whether a file system is mounted at path (it lies on another device than
// /tmp).
bool MountedAt(const char *path) {
    struct stat mp, tmp;
    return ::stat(path, &mp) == 0 && ::stat("/tmp", &tmp) == 0 && mp.st_dev != tmp.st_dev;
}

TEST_F(BootLock, MountPointBecomesADirectoryOfTheSystemsOwn) {
    // Under umask 000: what the umask would give never reaches the mount
    // point. Root's own directory stays (put right when others may write
    // it); another user's goes, with what it holds.
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        ::umask(0);
        struct Case {
            const char *what;
            mode_t mode; // of what stands there; 0: nothing
            uid_t owner;
            mode_t after;
            bool same; // the same directory afterwards
        } cases[] = {
            {"nothing", 0, 0, 0755, false},
            {"root's, others may write", 0777, 0, 0755, true},
            {"root's, group may write", 0775, 0, 0755, true},
            {"root's, closed", 0700, 0, 0700, true},
            {"another user's", 0755, 4201, 0755, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ino_t ino = 0;
            if (c.mode != 0) {
                ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, c.mode), 0);
                ASSERT_EQ(::chown(QUOR_BOOT_MOUNT_POINT, c.owner, c.owner), 0);
                ASSERT_EQ(::close(::open(QUOR_BOOT_MOUNT_POINT "/f", O_WRONLY | O_CREAT, 0644)), 0);
                struct stat st;
                ASSERT_EQ(::stat(QUOR_BOOT_MOUNT_POINT, &st), 0);
                ino = st.st_ino;
            }
            EXPECT_EQ(QUORBootMount(), 0);
            EXPECT_TRUE(Mounted());
            EXPECT_EQ(QUORBootUmount(), 0);
            struct stat st;
            ASSERT_EQ(::lstat(QUOR_BOOT_MOUNT_POINT, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, c.after);
            if (c.same) {
                EXPECT_EQ(st.st_ino, ino);
            }
            ASSERT_EQ(::unlink(QUOR_BOOT_MOUNT_POINT "/f") == 0, c.same);
            ASSERT_EQ(::rmdir(QUOR_BOOT_MOUNT_POINT), 0);
        }
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ set the mount point )"
                                   R"(\[/tmp/bootmnt\] to mode 0755: others could write it)"),
              2)
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ removed what stood at the mount )"
                                   R"(point \[/tmp/bootmnt\])"),
              1)
        << r.Dump();
}

// Mount calls for QUORBootMountChecked, each as a mount that went wrong (or
// right) would leave the table.
int MountHere(void *) {
    return ::mount(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT, "ext2", 0, nullptr);
}
int MountElsewhere(void *) {
    return ::mount(QUOR_BOOT_DEVICE, "/tmp/elsewhere", "ext2", 0, nullptr);
}
int MountNothing(void *) {
    return 0;
}
int MountAnotherFileSystem(void *) {
    return ::mount("tmpfs", QUOR_BOOT_MOUNT_POINT, "tmpfs", 0, nullptr);
}
int MountFailing(void *) {
    return -1;
}

TEST_F(BootLock, MountIsFoundInTheTableOrUndone) {
    Platform("1\n");
    auto r = root_.Run([] {
        ASSERT_EQ(::mkdir(QUOR_BOOT_MOUNT_POINT, 0755), 0);
        ASSERT_EQ(::mkdir("/tmp/elsewhere", 0755), 0);
        // A mount of the partition that was there before the call stays.
        ASSERT_EQ(::mkdir("/tmp/before", 0755), 0);
        ASSERT_EQ(::mount(QUOR_BOOT_DEVICE, "/tmp/before", "ext2", 0, nullptr), 0);
        struct Case {
            const char *what;
            int (*mount)(void *);
            int answer;
        } cases[] = {
            {"mounted on the mount point", MountHere, 0},
            {"mounted elsewhere", MountElsewhere, -1},
            {"nothing mounted", MountNothing, -1},
            {"another file system mounted there", MountAnotherFileSystem, -1},
            {"the mount failed", MountFailing, -1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(
                QUORBootMountChecked(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT, c.mount, nullptr),
                c.answer);
            EXPECT_EQ(MountedAt(QUOR_BOOT_MOUNT_POINT), c.answer == 0);
            EXPECT_FALSE(MountedAt("/tmp/elsewhere"));
            EXPECT_TRUE(MountedAt("/tmp/before"));
            if (c.answer == 0) {
                ASSERT_EQ(::umount(QUOR_BOOT_MOUNT_POINT), 0);
            }
        }
        ASSERT_EQ(::umount("/tmp/before"), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(boot_mount_point\.cpp:\d+ the mount table does not show )"
                                   R"(\[/dev/quorboot2\] mounted on \[/tmp/bootmnt\]: what the )"
                                   R"(mount made is unmounted)"),
              3)
        << r.Dump();
}

TEST_F(BootLock, MountWaitsForAnotherHolderUntilItEnds) {
    Platform("1\n");
    auto r = root_.Run([] {
        PrivateIpc();
        FlagRecorder flag;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            // Takes the lock and ends without releasing it: the kernel
            // undoes the take.
            char c = static_cast<char>('0' + QUORBootLock());
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            ::usleep(400 * 1000);
            ::_exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, '1');
        EXPECT_EQ(SemValue(), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(QUORBootMount(), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        int status = 0;
        ::waitpid(holder, &status, 0);
        EXPECT_TRUE(Mounted());
        EXPECT_EQ(SemValue(), 0);
        EXPECT_GE(waited, std::chrono::milliseconds(300));
        EXPECT_EQ(QUORBootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        // the holder's raise, the mount's raise, the unmount's lowering
        EXPECT_EQ(flag.Take(), "110");
    });
    EXPECT_TRUE(r.ok);
}

} // namespace
