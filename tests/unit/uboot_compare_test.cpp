// Boot-loader image comparison with /dev/mtd0 and /tmp private to a child
// process.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "uboot/uboot.h"
#include "flash_fixture.hpp"
#include "sandbox.hpp"

namespace {

using qtest::Bytes;

int Compare(const char *szImage, std::uint32_t ulLen) {
    const char *name = szImage;
    return UPDTIsUBootChanged(&name, &ulLen);
}

// Files of /tmp whose names start with "imgbuff".
int ScratchFiles() {
    int n = 0;
    if (DIR *d = ::opendir("/tmp")) {
        while (dirent *e = ::readdir(d))
            n += std::string(e->d_name).rfind("imgbuff", 0) == 0 ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UBootCompare, ImageFilledUpWithErasedBytesAgainstTheDevice) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        ASSERT_EQ(::chdir("/tmp"), 0);
        const Bytes image = qtest::Pattern(3000, 4);
        struct Case {
            const char *what;
            Bytes device;
            Bytes file;
            int result;
        } cases[] = {
            {"same length, same bytes", image, image, 0},
            {"shorter image, device erased behind it", Concat(image, Bytes(5000, 0xFF)), image, 0},
            {"shorter image, device not erased behind it", Concat(image, Bytes(5000, 0x00)), image,
             1},
            {"image longer than the device", image, Concat(image, Bytes(10, 0xFF)), 1},
            {"one byte differs", image,
             Concat(Bytes(1, image[0] ^ 1), Bytes(image.begin() + 1, image.end())), 1},
        };
        for (const Case &c : cases) {
            qtest::WriteBytes("/dev/mtd0", c.device);
            qtest::WriteBytes("RedBoot.msys", c.file);
            EXPECT_EQ(Compare("RedBoot.msys", static_cast<std::uint32_t>(c.file.size())), c.result)
                << c.what;
            EXPECT_EQ(ScratchFiles(), 0) << c.what << ": scratch file left";
        }
        // A missing image: the copy fails, and its exit status counts as
        // changed.
        EXPECT_GT(Compare("missing.msys", 10), 0);
        EXPECT_EQ(ScratchFiles(), 0) << "scratch file left";
    });
}

// Where the two cannot be told equal (the filled-up copy does not fit in
// /tmp, cksum prints nothing) the image counts as changed, even where it
// equals the flash: it is then written and verified. An entry left under the
// old fixed scratch name is in nobody's way.
TEST(UBootCompare, ComparisonThatCannotTellThemEqualCountsAsChanged) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        const Bytes image = qtest::Pattern(3000, 4);
        const Bytes device = Concat(image, Bytes(1 << 20, 0xFF));
        ASSERT_EQ(::mkdir("/dev/upd", 0755), 0);
        ASSERT_EQ(::chdir("/dev/upd"), 0);
        qtest::WriteBytes("/dev/mtd0", device);
        qtest::WriteBytes("RedBoot.msys", image);
        ASSERT_EQ(Compare("RedBoot.msys", 3000), 0);
        // /tmp too small for the filled-up copy.
        ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k"), 0);
        EXPECT_EQ(Compare("RedBoot.msys", 3000), 1);
        EXPECT_EQ(ScratchFiles(), 0);
        ASSERT_EQ(::umount("/tmp"), 0);
        ASSERT_EQ(Compare("RedBoot.msys", 3000), 0);
        // cksum starts but prints nothing.
        ASSERT_EQ(::mount("/dev/null", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0);
        EXPECT_EQ(Compare("RedBoot.msys", 3000), 1);
        ASSERT_EQ(::umount("/usr/bin/cksum"), 0);
        // A directory, or a link, under the old fixed name.
        ASSERT_EQ(::mkdir("/tmp/imgbuff.tmp", 0755), 0);
        EXPECT_EQ(Compare("RedBoot.msys", 3000), 0);
        ASSERT_EQ(::rmdir("/tmp/imgbuff.tmp"), 0);
    });
}

TEST(UBootCompare, NamesAreQuotedAndTheScratchFileIsNotFollowed) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        ASSERT_EQ(::chdir("/tmp"), 0);
        Bytes image = qtest::Pattern(100, 2);
        qtest::WriteBytes("/dev/mtd0", image);
        const char *odd = "it's $(touch pwned) `touch pwned2`.msys";
        qtest::WriteBytes(odd, image);
        // Someone left a link under the scratch file's old fixed name.
        qtest::WriteBytes("/tmp/victim", Bytes(7, 7));
        ASSERT_EQ(::symlink("/tmp/victim", "/tmp/imgbuff.tmp"), 0);
        EXPECT_EQ(Compare(odd, 100), 0);
        EXPECT_TRUE(qtest::ReadBytes("/tmp/victim") == Bytes(7, 7));
        EXPECT_NE(::access("pwned", F_OK), 0);
        EXPECT_NE(::access("pwned2", F_OK), 0);

        char crc[16], size[16];
        ASSERT_EQ(UPDTGetCksum(odd, crc, size), 0);
        EXPECT_STREQ(size, "100");
        EXPECT_NE(crc[0], '\0');
        // Unreadable words are logged; the call still answers 0.
        qtest::SyslogMark log;
        ASSERT_EQ(UPDTGetCksum("/tmp/missing", crc, size), 0);
        EXPECT_STREQ(crc, "");
        EXPECT_STREQ(size, "");
        EXPECT_TRUE(log.Contains("Fail to get checksum"));
    });
}

TEST(UBootCompare, UnchangedBootLoaderIsNotWritten) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        for (bool changed : {false, true}) {
            qtest::Flash flash(qtest::ExampleLayout());
            std::vector<FIS_ENTRY> entries = flash.Entries();
            UPDTSelectPatchTables(0);
            flash.Install();
            std::string upd = flash.Root() + "/upd";
            ASSERT_EQ(::mkdir(upd.c_str(), 0755), 0);
            ASSERT_EQ(::chdir(upd.c_str()), 0);
            Bytes boot = qtest::ReadBytes(flash.Dev(0));
            std::fill(boot.begin() + 0x48000, boot.end(), 0xFF);
            qtest::WriteBytes("/dev/mtd0", boot);
            Bytes image(boot.begin(), boot.begin() + 0x48000);
            if (changed)
                image[10] ^= 0x40;
            qtest::WriteBytes("RedBoot.msys", image);
            ASSERT_EQ(UPDTInitPatchInfo(entries.data(), static_cast<int>(entries.size())), 0);
            EXPECT_EQ(gPatchInfo[0].fNeedUpdate, changed ? 1 : 0);
            EXPECT_EQ(gPatchInfo[0].ulDataLen, changed ? 0x48000u : 0x50000u);
            ASSERT_EQ(::chdir("/"), 0);
        }
        EXPECT_EQ(log.Count("Skipping RedBoot.msys due to the checksum matches"), 1u);
    });
}

} // namespace
