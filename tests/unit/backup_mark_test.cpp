// The mark of an unfinished update's backup when two steps share one
// directory: each adds and takes off only its own names, the mark lives
// while any name is left, and a saved file is required only where the caller
// says so.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "common/backup_mark.h"
#include "temp_files.hpp"

namespace {

class BackupMark : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }
    void Save(const std::string &name) { std::ofstream(dir_ + "/" + name) << "saved " << name; }
    std::string Mark() const { return testutil::ReadAll(tmp_ / UPDT_BACKUP_MARK_NAME); }
    bool Marked() const { return UPDTBackupMarked(dir_.c_str()) == 1; }
    bool Lists(const char *name) const { return UPDTBackupMarkLists(dir_.c_str(), name) == 1; }
    testutil::TempDir tmp_{"/tmp/backup-mark-XXXXXX"};
    const std::string &dir_ = tmp_.path;
};

TEST_F(BackupMark, StepsSharingADirectoryKeepEachOthersNames) {
    Save("zImage");
    Save("RedBoot.msys");
    // The images step lists "vendor" without a saved file: there was none.
    ASSERT_EQ(UPDTAddToBackupMark(dir_.c_str(), "zImage\nvendor\n"), 0);
    ASSERT_EQ(UPDTAddToBackupMark(dir_.c_str(), "RedBoot.msys"), 0);
    EXPECT_EQ(Mark(), "zImage\nvendor\nRedBoot.msys\n");
    // Adding a listed name again does not repeat it.
    ASSERT_EQ(UPDTAddToBackupMark(dir_.c_str(), "zImage\n"), 0);
    EXPECT_EQ(Mark(), "zImage\nvendor\nRedBoot.msys\n");

    // The boot loader's step ends: only its name goes.
    ASSERT_EQ(UPDTRemoveFromBackupMark(dir_.c_str(), "RedBoot.msys"), 0);
    EXPECT_TRUE(Marked());
    EXPECT_TRUE(Lists("zImage"));
    EXPECT_TRUE(Lists("vendor"));
    EXPECT_FALSE(Lists("RedBoot.msys"));
    // A prefix of a listed name is not that name.
    EXPECT_FALSE(Lists("zImag"));

    // Taking off a name that is not listed changes nothing; the last names
    // take the mark with them, and no temporary file is left.
    ASSERT_EQ(UPDTRemoveFromBackupMark(dir_.c_str(), "rd.gz\n"), 0);
    EXPECT_EQ(Mark(), "zImage\nvendor\n");
    ASSERT_EQ(UPDTRemoveFromBackupMark(dir_.c_str(), "zImage\nvendor\n"), 0);
    EXPECT_FALSE(Marked());
    struct stat st;
    EXPECT_NE(::lstat((dir_ + "/" UPDT_BACKUP_MARK_NAME ".tmp").c_str(), &st), 0);
    // Without a mark there is nothing to take off.
    EXPECT_EQ(UPDTRemoveFromBackupMark(dir_.c_str(), "zImage\n"), 0);
}

TEST_F(BackupMark, WholeMarkNeedsEverySavedFileAndReplacesTheOldMark) {
    Save("mtd_zImage");
    ASSERT_EQ(UPDTAddToBackupMark(dir_.c_str(), "RedBoot.msys\n"), 0);
    // A mark that vouches for a file that is not there is never written.
    EXPECT_EQ(UPDTMarkBackup(dir_.c_str(), "mtd_zImage\nmtd_rd.gz\n"), -1);
    EXPECT_EQ(Mark(), "RedBoot.msys\n");
    ASSERT_EQ(UPDTMarkBackup(dir_.c_str(), "mtd_zImage\n"), 0);
    EXPECT_EQ(Mark(), "mtd_zImage\n");
    ASSERT_EQ(UPDTClearBackupMark(dir_.c_str()), 0);
    EXPECT_FALSE(Marked());
    EXPECT_EQ(UPDTClearBackupMark(dir_.c_str()), 0);
}

TEST_F(BackupMark, UnusableArgumentsAndAMarkThatIsNotAFile) {
    EXPECT_EQ(UPDTAddToBackupMark(nullptr, "a"), -1);
    EXPECT_EQ(UPDTAddToBackupMark("", "a"), -1);
    EXPECT_EQ(UPDTRemoveFromBackupMark(dir_.c_str(), nullptr), -1);
    EXPECT_EQ(UPDTBackupMarkLists(dir_.c_str(), nullptr), 0);
    // A directory in the mark's place is no mark, and cannot be extended.
    ASSERT_EQ(::mkdir((dir_ + "/" UPDT_BACKUP_MARK_NAME).c_str(), 0700), 0);
    EXPECT_FALSE(Marked());
    EXPECT_EQ(UPDTAddToBackupMark(dir_.c_str(), "zImage\n"), -1);
}

} // namespace
