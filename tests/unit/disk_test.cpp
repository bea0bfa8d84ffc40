// Disk partition queries: the system device path and the partition configurations read from the
// partition table, in the sandbox's own root.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quor/disk.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

// The platform's answer is cached per process: it is asked only in the
// sandbox children, never in the test program itself.
TEST(DiskSysDevicePathGet, RaidOrFirstDisk) {
    QTEST_NEEDS_ROOT();
    // "yes" and a quoted "YES" both select the RAID device; "no" and a file without the key fall
    // back to the first disk's partition.
    struct Case {
        const char *szPlatform;
        const char *szDevice;
    } const cases[] = {
        {"supportraid=yes\n", "/dev/md0"},
        {"supportraid=\"YES\"\n", "/dev/md0"},
        {"supportraid=no\n", "/dev/sda1"},
        {"unique=x\n", "/dev/sda1"},
    };
    for (const auto &c : cases) {
        // A fresh sandbox for each case means each platform file is read by a new child process.
        qtest::Sandbox root;
        root.WriteFile("etc.defaults/quorinfo.conf", c.szPlatform);
        auto r = root.Run([&] {
            // The buffer is prefilled so the check shows it is overwritten and terminated.
            char sz[32] = "garbage";
            EXPECT_EQ(QUORDiskSysDevicePathGet(sz, sizeof sz), 0);
            EXPECT_STREQ(sz, c.szDevice);
            // Cut to the buffer.
            char small[5];
            // A 5-byte buffer takes "/dev" plus the terminator, and the call still returns 0 after
            // truncating.
            EXPECT_EQ(QUORDiskSysDevicePathGet(small, sizeof small), 0);
            EXPECT_STREQ(small, "/dev");
        });
        EXPECT_TRUE(r.ok) << c.szPlatform;
        EXPECT_TRUE(r.log.empty()) << r.Dump();
    }
}

TEST(DiskSysDevicePathGet, NoBuffer) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    auto r = root.Run([] {
        char sz[16] = "untouched";
        EXPECT_EQ(QUORDiskSysDevicePathGet(nullptr, 16), -1);
        EXPECT_EQ(QUORDiskSysDevicePathGet(sz, 0), -1);
        EXPECT_STREQ(sz, "untouched");
    });
    EXPECT_TRUE(r.ok);
    // Each of the two rejected calls logs one error, so the count is 2; the buffer stays
    // unchanged.
    EXPECT_EQ(
        r.CountLike(
            LOG_ERR,
            R"(disk_sys_device_path_get\.cpp:\d+ out put szDevPath can not be NULL and path length can't be zero)"),
        2)
        << r.Dump();
}

// The stand-in tool notes its arguments and prints what the test left in
// /tmp/sfdisk.out, then exits with the status in /tmp/sfdisk.status.
constexpr const char kSfdisk[] = "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > /tmp/sfdisk.args\n"
                                 "cat /tmp/sfdisk.out\n"
                                 "exit $(cat /tmp/sfdisk.status 2>/dev/null || echo 0)\n";

TEST(RCPartitionConfigs, RowOfThePartition) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.HostPrograms();
    root.WriteFile("usr/sbin/sfdisk", kSfdisk, 0755);
    auto r = root.Run([] {
        // For "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect", the result is the fourth
        // column, 4980480. The start is the second column, 2048, and the type is the fifth column
        // read as hex, 0xfd. Failures return -1.
        struct Case {
            const char *szName;
            int iPart;
            const char *szDisk;
            const char *szOut;
            int iStatus;
            long long llResult;
            unsigned long long ullStart;
            unsigned uType;
            // A bare name gains "/dev/", and the partition number goes into -N, e.g. 3 on /dev/sda
            // gives -N3.
            const char *szArgs; // what the tool was given
        } const cases[] = {
            {"bare name", 1, "sda",
             "/dev/sda1          2048   4982527   4980480  fd  Linux raid autodetect\n", 0, 4980480,
             2048, 0xfd, "-l\n-uS\n-N1\n/dev/sda\n"},
            {"device path", 3, "/dev/sda",
             "/dev/sda3       9437184 976768064 967330881  fd  Linux raid autodetect\n", 0,
             967330881, 9437184, 0xfd, "-l\n-uS\n-N3\n/dev/sda\n"},
            {"tabs", 2, "sdb", "/dev/sdb2\t\t63\t100\t38\t83\tLinux\n", 0, 38, 63, 0x83,
             "-l\n-uS\n-N2\n/dev/sdb\n"},
            {"beyond 32 bits", 1, "sdc", "/dev/sdc1 5000000000 9000000000 4000000001 ee GPT\n", 0,
             4000000001LL, 5000000000ULL, 0xee, "-l\n-uS\n-N1\n/dev/sdc\n"},
            {"status not examined", 1, "sda", "/dev/sda1 1 2 3 7 HPFS/NTFS\n", 1, 3, 1, 7,
             "-l\n-uS\n-N1\n/dev/sda\n"},
            {"only the first line counts", 1, "sda", "/dev/sda1 1 2 3 83 Linux\nbad line\n", 0, 3,
             1, 0x83, "-l\n-uS\n-N1\n/dev/sda\n"},
            // failures
            {"no type name", 1, "sda", "/dev/sda1 2048 4982527 4980480 fd\n", 0, -1, 0, 0,
             "-l\n-uS\n-N1\n/dev/sda\n"},
            {"type id at the very end", 1, "sda", "/dev/sda1 2048 4982527 4980480 fd", 0, -1, 0, 0,
             "-l\n-uS\n-N1\n/dev/sda\n"},
            {"three fields", 1, "sda", "/dev/sda1 2048 4982527\n", 0, -1, 0, 0,
             "-l\n-uS\n-N1\n/dev/sda\n"},
            {"no output", 4, "sda", "", 1, -1, 0, 0, "-l\n-uS\n-N4\n/dev/sda\n"},
            {"a heading first", 1, "sda",
             "Disk /dev/sda: 976773168 sectors\n/dev/sda1 1 2 3 83 L\n", 0, -1, 0, 0,
             "-l\n-uS\n-N1\n/dev/sda\n"},
        };
        for (const auto &c : cases) {
            qtest::WriteAll("/tmp/sfdisk.out", c.szOut);
            qtest::WriteAll("/tmp/sfdisk.status", std::to_string(c.iStatus));
            ::unlink("/tmp/sfdisk.args");
            // 777 is a sentinel: on failure the outputs must keep it.
            uint64_t ullStart = 777;
            uint32_t uType = 777;
            EXPECT_EQ(RCPartitionConfigs(c.iPart, c.szDisk, &ullStart, &uType), c.llResult)
                << c.szName;
            EXPECT_EQ(qtest::ReadAll("/tmp/sfdisk.args"), c.szArgs) << c.szName;
            if (c.llResult >= 0) {
                EXPECT_EQ(ullStart, c.ullStart) << c.szName;
                EXPECT_EQ(uType, c.uType) << c.szName;
            } else { // untouched
                EXPECT_EQ(ullStart, 777u) << c.szName;
                EXPECT_EQ(uType, 777u) << c.szName;
            }
        }

        // Bad arguments: the tool is not started.
        ::unlink("/tmp/sfdisk.args");
        uint64_t ullStart = 777;
        uint32_t uType = 777;
        EXPECT_EQ(RCPartitionConfigs(0, "sda", &ullStart, &uType), -1);
        EXPECT_EQ(RCPartitionConfigs(-1, "sda", &ullStart, &uType), -1);
        EXPECT_EQ(RCPartitionConfigs(1, nullptr, &ullStart, &uType), -1);
        // No args file means the tool never ran for partition 0, a negative partition or a null
        // disk.
        EXPECT_NE(::access("/tmp/sfdisk.args", F_OK), 0);
        EXPECT_EQ(ullStart, 777u);
        EXPECT_EQ(uType, 777u);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

TEST(RCPartitionConfigs, NoTool) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root; // nothing at /sbin
    auto r = root.Run([] {
        uint64_t ullStart = 777;
        uint32_t uType = 777;
        // Without the tool the call returns -1 and leaves the start untouched.
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &ullStart, &uType), -1);
        EXPECT_EQ(ullStart, 777u);
    });
    EXPECT_TRUE(r.ok);
}

} // namespace
