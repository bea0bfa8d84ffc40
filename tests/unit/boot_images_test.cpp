// Which boot images an update brings: the rows of the boot-partition table
// after QUORBootInitPatch, run in a sandboxed child whose working directory
// is the update directory and whose /tmp/bootmnt is the partition; and the
// replacement of one boot file through a temp name beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "boot/boot_file_replace.hpp"
#include "boot/boot_images.h"
#include "flash/flash.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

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

// One boot file replaced through its hidden temp name: the live name holds
// the whole old or the whole new content, and no temp file stays behind.
class ReplaceBootFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(::mkdir((dir_ + "/part").c_str(), 0755), 0);
        Write("part/zImage", old_);
        Write("new", new_);
    }
    void Write(const std::string &name, const std::string &data) {
        qtest::WriteAll(tmp_ / name, data);
    }
    std::string Read(const std::string &name) const {
        return qtest::ReadAll(tmp_ / name, "<none>");
    }
    // Names in the partition directory, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        if (DIR *d = ::opendir((dir_ + "/part").c_str())) {
            while (const dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    out.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    bool Replace(const std::string &source) const {
        return updt::ReplaceBootFile((dir_ + "/" + source).c_str(), (dir_ + "/part").c_str(),
                                     "zImage");
    }
    qtest::TempDir tmp_{"/tmp/replace-boot-XXXXXX"};
    const std::string &dir_ = tmp_.path;
    const std::string old_ = std::string(100000, 'o');
    const std::string new_ = std::string(300000, 'N');
};

TEST_F(ReplaceBootFile, NewContentUnderTheLiveNameAndNoTempLeft) {
    // A temp file of a run that was cut off, even a link, is replaced
    // without being followed.
    Write("outside", "outside");
    ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/part/.zImage.new").c_str()), 0);
    ASSERT_TRUE(Replace("new"));
    EXPECT_EQ(Read("part/zImage"), new_);
    EXPECT_EQ(Read("outside"), "outside");
    EXPECT_EQ(Names(), std::vector<std::string>{"zImage"});
    // A file new to the partition is made the same way.
    ASSERT_TRUE(updt::ReplaceBootFile((dir_ + "/new").c_str(), (dir_ + "/part").c_str(), "vendor"));
    EXPECT_EQ(Read("part/vendor"), new_);
    EXPECT_EQ(Names(), (std::vector<std::string>{"vendor", "zImage"}));
}

TEST_F(ReplaceBootFile, FailureKeepsTheOldFileWholeAndRemovesTheTemp) {
    ASSERT_EQ(::mkdir((dir_ + "/adir").c_str(), 0755), 0);
    for (const char *source : {"missing", "adir"}) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(Replace(source));
        EXPECT_EQ(Read("part/zImage"), old_);
        EXPECT_EQ(Names(), std::vector<std::string>{"zImage"});
    }
    // A name with a directory part would leave the partition directory.
    EXPECT_FALSE(
        updt::ReplaceBootFile((dir_ + "/new").c_str(), (dir_ + "/part").c_str(), "../zImage"));
    EXPECT_EQ(Read("zImage"), "<none>");
}

TEST_F(ReplaceBootFile, WriteCutOffHalfwayKeepsTheOldFile) {
    // The file size limit stops the copy after some of the new bytes have
    // been written, as a full partition would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{150000, 150000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(Replace("new") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-off copy was taken for done";
    EXPECT_EQ(Read("part/zImage"), old_);
    EXPECT_EQ(Names(), std::vector<std::string>{"zImage"});
}

} // namespace
