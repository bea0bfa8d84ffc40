// Which boot images an update brings: the rows of the boot-partition table
// after QUORBootInitPatch, run in a sandboxed child whose working directory
// is the update directory and whose /tmp/bootmnt is the partition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/boot_images.h"
#include "flash/flash.h"
#include "sandbox.hpp"

namespace {

struct Rows {
    PATCH_INFO row[UPDT_BOOTDEV_PATCH_ROWS];
    Rows() { std::memcpy(row, gDefBootDevPatchInfo, sizeof row); }
};

// Allocated bytes of a file, as the kernel counts them.
long long Allocated(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

class BootInitPatch : public ::testing::Test {
  protected:
    void SetUp() override {
        QTEST_NEEDS_ROOT();
        root_.Mkdir("upd");
        root_.Mkdir("tmp/bootmnt");
    }
    qtest::Sandbox root_;
};

TEST_F(BootInitPatch, MarksTheImagesOfTheUpdate) {
    root_.WriteFile("upd/zImage", std::string(5000, 'k'));
    root_.WriteFile("upd/rd.bin", std::string(1, 'r'));
    // vendor is not in the update: its length is that of the partition's
    // file, whose allocated size differs from its size (a file with a hole).
    root_.WriteFile("tmp/bootmnt/vendor", "");
    ASSERT_EQ(::truncate(root_.HostPath("tmp/bootmnt/vendor").c_str(), 1 << 20), 0);
    auto r = root_.Run([] {
        ASSERT_EQ(::chdir("/upd"), 0);
        Rows t;
        EXPECT_EQ(QUORBootInitPatch(t.row, UPDT_BOOTDEV_PATCH_ROWS), 0);
        EXPECT_EQ(t.row[0].fNeedUpdate, 1);
        EXPECT_EQ(t.row[0].ulDataLen, Allocated("zImage"));
        EXPECT_GE(t.row[0].ulDataLen, 5000u);
        EXPECT_EQ(t.row[1].fNeedUpdate, 1);
        EXPECT_EQ(t.row[1].ulDataLen, Allocated("rd.bin"));
        EXPECT_EQ(t.row[2].fNeedUpdate, 0);
        EXPECT_EQ(t.row[2].ulDataLen, Allocated("/tmp/bootmnt/vendor"));
        EXPECT_LT(t.row[2].ulDataLen, 1u << 20);
        // Without a vendor file on the partition either, its length is 0.
        ASSERT_EQ(::unlink("/tmp/bootmnt/vendor"), 0);
        Rows u;
        u.row[2].ulDataLen = 77;
        EXPECT_EQ(QUORBootInitPatch(u.row, UPDT_BOOTDEV_PATCH_ROWS), 0);
        EXPECT_EQ(u.row[2].fNeedUpdate, 0);
        EXPECT_EQ(u.row[2].ulDataLen, 0u);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

TEST_F(BootInitPatch, MissingRequiredImageStopsAtItsRow) {
    root_.WriteFile("upd/zImage", "kernel");
    root_.WriteFile("upd/vendor", "vendor");
    auto r = root_.Run([] {
        ASSERT_EQ(::chdir("/upd"), 0);
        Rows t;
        EXPECT_EQ(QUORBootInitPatch(t.row, UPDT_BOOTDEV_PATCH_ROWS), -1);
        EXPECT_EQ(t.row[0].fNeedUpdate, 1);
        EXPECT_EQ(t.row[1].fNeedUpdate, 0);
        // the row after it was not looked at
        EXPECT_EQ(t.row[2].fNeedUpdate, 0);
        EXPECT_EQ(t.row[2].ulDataLen, 0u);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(boot_init_patch\.cpp:\d+ Lake of rd\.bin for upgrade)"))
        << r.Dump();
}

TEST_F(BootInitPatch, UnreadablePartitionFileFails) {
    root_.WriteFile("upd/zImage", "kernel");
    root_.WriteFile("upd/rd.bin", "ramdisk");
    // A path through a regular file: stat fails with ENOTDIR, not ENOENT.
    root_.WriteFile("tmp/bootmnt-file", "x");
    auto r = root_.Run([] {
        ASSERT_EQ(::chdir("/upd"), 0);
        ASSERT_EQ(::rmdir("/tmp/bootmnt"), 0);
        ASSERT_EQ(::symlink("/tmp/bootmnt-file", "/tmp/bootmnt"), 0);
        Rows t;
        EXPECT_EQ(QUORBootInitPatch(t.row, UPDT_BOOTDEV_PATCH_ROWS), -1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR,
                             R"(boot_init_patch\.cpp:\d+ Failed to stat file /tmp/bootmnt/vendor)"))
        << r.Dump();
}

} // namespace
