// The updater's shell command and unmount helpers, run in the sandbox's own root with the host's
// programs.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"
#include "temp_files.hpp"
#include "shell/shell.h"
#include "common/updater.h"

namespace {

// A pattern template: the first %s takes the command and the second takes the return value, both
// filled in by ExecuteFailed.
constexpr const char kExecuteFailed[] =
    R"(execute\.cpp:\d+ UPDTExecute\(\d+\): failed to execute cmd=\[%s\], ret = %s)";

// Builds the exact log pattern for one failed command. Regex metacharacters in the command are
// escaped, so a.b becomes a\.b; the return value goes in as given.
std::string ExecuteFailed(const std::string &cmd, const std::string &ret) {
    std::string pattern = kExecuteFailed;
    std::string quoted;
    for (char c : cmd) { // the command as a literal inside the pattern
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            quoted += '\\';
        quoted += c;
    }
    // Each find takes the first %s still left, so the command must go in before the return value.
    pattern.replace(pattern.find("%s"), 2, quoted);
    pattern.replace(pattern.find("%s"), 2, ret);
    return pattern;
}

// Lines of the mount table that name this mount point.
std::vector<std::string> MountsAt(const std::string &mountPoint) {
    // One entry per matching line, in the table's order, so two mounts stacked on one point give
    // two lines, with the later mount last.
    std::vector<std::string> out;
    // Needs the sandbox's RealProc, which each test that uses this sets up.
    std::istringstream in(qtest::ReadAll("/proc/mounts"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dev, dir;
        // Only the first two whitespace-separated fields, device and mount point, are read; a line
        // is kept when its mount point equals the argument.
        f >> dev >> dir;
        if (dir == mountPoint)
            out.push_back(line);
    }
    return out;
}

// Only nonzero exits of the shell log: exit 1, exit 200 and the shell's 127 for a program not
// found give the three lines.
TEST(UPDTExecute, ExitCodesAndLogLines) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    auto r = root.Run([] {
        EXPECT_EQ(UPDTExecute("exit 0"), 0);
        EXPECT_EQ(UPDTExecute("true; echo out >/dev/null"), 0);
        EXPECT_EQ(UPDTExecute("exit 1"), -1);
        EXPECT_EQ(UPDTExecute("exit 200"), -1);
        EXPECT_EQ(UPDTExecute("/nonexistent/program --x"), -1);
        // Ended by a signal: counts as success.
        EXPECT_EQ(UPDTExecute("kill -9 $$"), 0);
        // A null command is refused with -1 and adds no line to the log, as the count of three
        // shows.
        EXPECT_EQ(UPDTExecute(nullptr), -1);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 3u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, ExecuteFailed("exit 1", "1"))) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, ExecuteFailed("exit 200", "200"))) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, ExecuteFailed("/nonexistent/program --x", "127")))
        << r.Dump();
}

TEST(UPDTExecute, StatusOfTheShellCannotBeCollected) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    auto r = root.Run([] {
        // Children are reaped by the kernel: system() cannot wait for the
        // shell and fails.
        std::signal(SIGCHLD, SIG_IGN);
        // system() returns -1 here, and that -1 is what the log line shows as ret.
        EXPECT_EQ(UPDTExecute("exit 0"), -1);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, ExecuteFailed("exit 0", "-1"))) << r.Dump();
}

// gblNetInstall picks the umount form: 0 uses -R for the whole tree, and 1 uses -f alone. No call
// here logs anything.
TEST(UPDTUmount, RecursiveOnTheSystemForcedInNetworkInstall) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    root.RealProc();
    // Each tmpfs is 1 MiB; a and b carry a nested mount to tell -R from -f.
    root.Tmpfs("mnt/a", 1 << 20);
    root.Tmpfs("mnt/a/nested", 1 << 20);
    root.Tmpfs("mnt/b", 1 << 20);
    root.Tmpfs("mnt/b/nested", 1 << 20);
    root.Tmpfs("mnt/c", 1 << 20);
    // A mount point name full of quotes and command substitutions; the pwned file would appear if
    // the shell ran any of it.
    const std::string hostile = "mnt/it's $(touch /tmp/pwned) `touch /tmp/pwned` -x";
    root.Tmpfs(hostile, 1 << 20);
    auto r = root.Run([&] {
        gblNetInstall = 0;
        // -R takes the mount point with everything below it.
        EXPECT_EQ(UPDTUmount("/mnt/a"), 0);
        EXPECT_TRUE(MountsAt("/mnt/a").empty());
        EXPECT_TRUE(MountsAt("/mnt/a/nested").empty());
        // A name full of shell syntax is one word for the shell.
        EXPECT_EQ(UPDTUmount(("/" + hostile).c_str()), 0);
        EXPECT_TRUE(MountsAt("/" + hostile).empty());
        EXPECT_NE(::access("/tmp/pwned", F_OK), 0);
        // Not mounted: the program's exit code, nothing logged.
        EXPECT_NE(UPDTUmount("/mnt/a"), 0);

        gblNetInstall = 1;
        // -f alone does not take what is mounted below: the mount is busy.
        EXPECT_NE(UPDTUmount("/mnt/b"), 0);
        EXPECT_EQ(MountsAt("/mnt/b").size(), 1u);
        // With nothing mounted below it, -f alone is enough.
        EXPECT_EQ(UPDTUmount("/mnt/c"), 0);
        EXPECT_TRUE(MountsAt("/mnt/c").empty());
        // Back to the default for whatever follows in this process.
        gblNetInstall = 0;
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

// The ext2/ext3/ext4 superblock magic, as statfs reports it in f_type.
constexpr uint32_t kExtMagic = 0xEF53;

// Returns 0 when statfs fails, a value that matches no filesystem type checked here.
uint32_t MagicOf(const char *szPath) {
    struct statfs st {};
    return ::statfs(szPath, &st) == 0 ? static_cast<uint32_t>(st.f_type) : 0;
}

// The first call creates /tmpRoot and mounts the device read-write as ext2. The second finds it
// mounted, logs that as the only line and returns 0 without mounting again.
TEST(UPDTMountRootPartition, MountsOnceAndSeesItAlreadyMounted) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    root.RealProc();
    root.BlockImage("dev/md0", 4);
    auto r = root.Run([] {
        ASSERT_NE(::access("/tmpRoot", F_OK), 0);
        EXPECT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
        EXPECT_EQ(MagicOf("/tmpRoot"), kExtMagic);
        ASSERT_EQ(MountsAt("/tmpRoot").size(), 1u);
        EXPECT_EQ(MountsAt("/tmpRoot")[0].rfind("/dev/md0 /tmpRoot ext2 rw", 0), 0u)
            << MountsAt("/tmpRoot")[0];
        // The second call finds it and does not mount again.
        EXPECT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
        EXPECT_EQ(MountsAt("/tmpRoot").size(), 1u);
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
        EXPECT_TRUE(MountsAt("/tmpRoot").empty());
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(
        LOG_ERR, R"(mount_root_partition\.cpp:\d+ already mounted\. dev=/dev/md0, path=/tmpRoot)"))
        << r.Dump();
}

TEST(UPDTMountRootPartition, AnotherDeviceThereIsMountedOver) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    root.RealProc();
    root.BlockImage("dev/sda1", 4);
    root.BlockImage("dev/md0", 4);
    root.Mkdir("tmpRoot");
    auto r = root.Run([] {
        // The host's mount puts sda1 there first and leaves a file on it to show which mount is
        // seen.
        ASSERT_EQ(std::system("/bin/mount /dev/sda1 /tmpRoot && touch /tmpRoot/on-sda1"), 0);
        EXPECT_EQ(UPDTMountRootPartition("/dev/md0"), 0);
        auto mounts = MountsAt("/tmpRoot");
        ASSERT_EQ(mounts.size(), 2u);
        // The newer mount is the later line; md0 lies over sda1 and hides its file.
        EXPECT_EQ(mounts[1].rfind("/dev/md0 /tmpRoot ", 0), 0u) << mounts[1];
        EXPECT_NE(::access("/tmpRoot/on-sda1", F_OK), 0); // hidden below
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

// Whether the call made the mount: only then may its caller unmount.
TEST(UPDTMountRootPartition, TellsWhetherItMountedHere) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    root.RealProc();
    root.BlockImage("dev/md0", 4);
    root.BlockImage("dev/sda1", 4);
    auto r = root.Run([] {
        // Starts at -1, so each call's stored value is seen to be written.
        int blMounted = -1;
        EXPECT_EQ(UPDTMountRootPartitionHere("/dev/md0", &blMounted), 0);
        EXPECT_EQ(blMounted, 1);
        EXPECT_EQ(UPDTMountRootPartitionHere("/dev/md0", &blMounted), 0);
        EXPECT_EQ(blMounted, 0); // there already
        // Another device there is mounted over: that mount is this call's.
        EXPECT_EQ(UPDTMountRootPartitionHere("/dev/sda1", &blMounted), 0);
        EXPECT_EQ(blMounted, 1);
        EXPECT_EQ(MountsAt("/tmpRoot").size(), 2u);
        blMounted = -1;
        // Even a failed mount stores 0, so the caller must not unmount afterwards.
        EXPECT_NE(UPDTMountRootPartitionHere("/dev/nothing", &blMounted), 0);
        EXPECT_EQ(blMounted, 0);
    });
    EXPECT_TRUE(r.ok);
}

TEST(UPDTMountRootPartition, Failures) {
    QTEST_NEEDS_ROOT();
    {
        qtest::Sandbox root;
        root.HostPrograms();
        root.RealProc();
        auto r = root.Run([] {
            // The mount program's exit code comes back as the result; /tmpRoot is made before
            // mounting and stays after the failure.
            int ret = UPDTMountRootPartition("/dev/nothing");
            EXPECT_EQ(ret, 32); // the mount program's "mount failure"
            EXPECT_TRUE(MountsAt("/tmpRoot").empty());
            struct stat st {};
            EXPECT_EQ(::stat("/tmpRoot", &st), 0); // created all the same
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // A device name is one word for the shell.
            EXPECT_NE(UPDTMountRootPartition("/dev/x;touch /tmp/pwned"), 0);
            EXPECT_NE(::access("/tmp/pwned", F_OK), 0);
        });
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.LoggedLike(
            LOG_ERR,
            R"(mount_root_partition\.cpp:\d+ mount root partition failed\. devPath=/dev/nothing, path=/tmpRoot)"))
            << r.Dump();
    }
    {
        qtest::Sandbox root;
        root.HostPrograms();
        root.RealProc();
        // A regular file where /tmpRoot must go: making the directory fails, the call returns 1
        // and logs only that.
        root.WriteFile("tmpRoot", "a file in the way");
        auto r = root.Run([] { EXPECT_EQ(UPDTMountRootPartition("/dev/md0"), 1); });
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.log.size(), 1u) << r.Dump();
        EXPECT_TRUE(r.LoggedLike(
            LOG_ERR, R"(mount_root_partition\.cpp:\d+ fail to make directory :/tmpRoot)"))
            << r.Dump();
    }
    // Run outside any sandbox: a null device returns -1.
    EXPECT_EQ(UPDTMountRootPartition(nullptr), -1);
}

} // namespace
