// The mark of an unfinished update's backup when two steps share one
// directory: each adds and takes off only its own names, the mark lives
// while any name is left, and a saved file is required only where the caller
// says so. The mark records each file's size and CRC-32 and proves the
// backup against them; the pointer names every marked directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_pointer.hpp"
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/progress.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

class BackupMark : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        UPDTSetBackupPointerPath(pointer_.c_str());
    }
    void TearDown() override { UPDTSetBackupPointerPath(qtest::BackupPointerOfThisProcess()); }
    void Save(const std::string &name) { std::ofstream(dir_ + "/" + name) << "saved " << name; }
    std::string Mark() const { return qtest::ReadAll(dir_ + "/" UPDT_BACKUP_MARK_NAME); }
    std::string Pointer() const { return qtest::ReadAll(pointer_, "(none)"); }
    updt::HeldDir Held() const { return updt::HeldDir::Look(dir_); }
    bool Marked() const { return updt::Marked(Held()); }
    bool Lists(const char *name) const {
        return updt::MarkLists(Held(), name) == updt::Listing::kListed;
    }
    // Marks the saved files as the flash backup does: the mark lists them
    // alone, in place of any earlier one.
    bool MarkWhole(std::initializer_list<const char *> names) const {
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        for (const char *name : names)
            marker.Saved(name);
        return marker.Mark();
    }
    qtest::TempDir tmp_{"/tmp/backup-mark-XXXXXX"};
    const std::string dir_ = tmp_ / "b@ckup";
    const std::string pointer_ = tmp_ / "pointer";
};

TEST_F(BackupMark, StepsSharingADirectoryKeepEachOthersNames) {
    Save("zImage");
    Save("RedBoot.msys");
    // The images step lists "vendor" without a saved file: there was none.
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "zImage\nvendor\n"), 0);
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "RedBoot.msys"), 0);
    // Size and CRC-32 (as zlib computes it) of each saved file; "-" for a
    // name with nothing saved.
    const std::string all = "zImage\t12\ta783889b\nvendor\t-\nRedBoot.msys\t18\t80214a5d\n";
    EXPECT_EQ(Mark(), all);
    // Adding a listed name again does not repeat it.
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "zImage\n"), 0);
    EXPECT_EQ(Mark(), all);
    EXPECT_EQ(Pointer(), dir_ + "\n");

    // The boot loader's step ends: only its name goes.
    ASSERT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(dir_.c_str()), "RedBoot.msys"), 0);
    EXPECT_TRUE(Marked());
    EXPECT_TRUE(Lists("zImage"));
    EXPECT_TRUE(Lists("vendor"));
    EXPECT_FALSE(Lists("RedBoot.msys"));
    // A prefix of a listed name is not that name.
    EXPECT_FALSE(Lists("zImag"));

    // Taking off a name that is not listed changes nothing; the last names
    // take the mark with them, and no temporary file is left.
    ASSERT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(dir_.c_str()), "rd.gz\n"), 0);
    EXPECT_EQ(Mark(), "zImage\t12\ta783889b\nvendor\t-\n");
    ASSERT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(dir_.c_str()), "zImage\nvendor\n"), 0);
    EXPECT_FALSE(Marked());
    // The pointer goes with the last mark.
    EXPECT_EQ(Pointer(), "(none)");
    struct stat st;
    EXPECT_NE(::lstat((dir_ + "/" UPDT_BACKUP_MARK_NAME ".tmp").c_str(), &st), 0);
    // Without a mark there is nothing to take off.
    EXPECT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(dir_.c_str()), "zImage\n"), 0);
}

TEST_F(BackupMark, WholeMarkNeedsEverySavedFileAndReplacesTheOldMark) {
    Save("mtd_zImage");
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "RedBoot.msys\n"), 0);
    // A mark that vouches for a file that is not there is never written.
    EXPECT_FALSE(MarkWhole({"mtd_zImage", "mtd_rd.gz"}));
    EXPECT_EQ(Mark(), "RedBoot.msys\t-\n");
    ASSERT_TRUE(MarkWhole({"mtd_zImage"}));
    EXPECT_EQ(Mark(), "mtd_zImage\t16\t2d64434c\n");
    ASSERT_EQ(updt::ClearMark(updt::HeldDir::Look(dir_.c_str())), 0);
    EXPECT_FALSE(Marked());
    EXPECT_EQ(updt::ClearMark(updt::HeldDir::Look(dir_.c_str())), 0);
}

// The flash backup sums each copy while the next one is made: the mark
// lists the files in the order they were saved, a copy missing or lost after
// its sum fails it, and a backup given up half-way (a copy that failed)
// marks nothing.
TEST_F(BackupMark, CopiesSummedAsTheyAreMadeMarkInTheirOrder) {
    {
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        for (const char *name : {"mtd_zImage", "mtd_RedBoot", "mtd_rd.gz"}) {
            Save(name);
            marker.Saved(name);
        }
        ASSERT_TRUE(marker.Mark());
    }
    const std::string all =
        "mtd_zImage\t16\t2d64434c\nmtd_RedBoot\t17\t3d7a5a75\nmtd_rd.gz\t15\t4c6e7558\n";
    EXPECT_EQ(Mark(), all);
    EXPECT_EQ(Pointer(), dir_ + "\n");
    {
        // Summed while copied: the same mark. A copy whose end is not said
        // is taken as the mark finds it.
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        for (const char *name : {"mtd_zImage", "mtd_RedBoot", "mtd_rd.gz"}) {
            ASSERT_EQ(::unlink((dir_ + "/" + name).c_str()), 0);
            std::ofstream out(dir_ + "/" + name);
            marker.Copying(name);
            out << "saved " << name;
            out.close();
            if (std::string(name) != "mtd_rd.gz")
                marker.Saved(name);
        }
        ASSERT_TRUE(marker.Mark());
    }
    EXPECT_EQ(Mark(), all);
    {
        // A copy that failed: the marker given up lets its sum go.
        std::ofstream(dir_ + "/mtd_vendor");
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        marker.Copying("mtd_vendor");
    }
    ASSERT_EQ(::unlink((dir_ + "/mtd_vendor").c_str()), 0);
    {
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        marker.Saved("mtd_zImage");
        marker.Saved("mtd_vendor"); // never saved
        EXPECT_FALSE(marker.Mark());
    }
    {
        // Nor saved while copying: there is nothing to follow.
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        marker.Copying("mtd_vendor");
        marker.Saved("mtd_vendor");
        EXPECT_FALSE(marker.Mark());
    }
    {
        // Summed, then lost before the mark: the sum is of a file that the
        // directory no longer holds.
        Save("mtd_RedBoot Config");
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        marker.Saved("mtd_RedBoot Config");
        ASSERT_EQ(::unlink((dir_ + "/mtd_RedBoot Config").c_str()), 0);
        EXPECT_FALSE(marker.Mark());
    }
    {
        const updt::HeldDir held = Held();
        updt::BackupMarker marker(held);
        marker.Saved("mtd_zImage");
    }
    EXPECT_EQ(Mark(), all);
}

TEST_F(BackupMark, UnusableArgumentsAndAMarkThatIsNotAFile) {
    EXPECT_EQ(updt::AddToMark(updt::HeldDir(), "a"), -1);
    EXPECT_EQ(updt::AddToMark(updt::HeldDir::Look(""), "a"), -1);
    EXPECT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(dir_.c_str()), nullptr), -1);
    // A directory in the mark's place is no mark, and cannot be extended.
    ASSERT_EQ(::mkdir((dir_ + "/" UPDT_BACKUP_MARK_NAME).c_str(), 0700), 0);
    EXPECT_FALSE(Marked());
    EXPECT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "zImage\n"), -1);
}

// A mark that cannot be read or understood lists nothing and leaves nothing
// out: asked whether it lists a name, it cannot tell; it is still a mark,
// and no name can be taken off it.
TEST_F(BackupMark, AMarkThatCannotBeReadCannotTell) {
    Save("zImage");
    ASSERT_EQ(updt::AddToMark(Held(), "zImage\nvendor\n"), 0);
    EXPECT_EQ(updt::MarkLists(Held(), "zImage"), updt::Listing::kListed);
    EXPECT_EQ(updt::MarkLists(Held(), "rd.bin"), updt::Listing::kUnlisted);
    const std::string good = Mark();
    for (const char *bad : {"zImage\tnot a size\n", "\t-\n"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(qtest::WriteAll(dir_ + "/" UPDT_BACKUP_MARK_NAME, bad));
        EXPECT_TRUE(Marked());
        EXPECT_EQ(updt::MarkLists(Held(), "zImage"), updt::Listing::kUnknown);
        EXPECT_EQ(updt::MarkLists(Held(), "rd.bin"), updt::Listing::kUnknown);
        updt::MarkRecords recs;
        EXPECT_FALSE(updt::ReadMarkRecords(Held(), recs));
        EXPECT_TRUE(recs.empty());
        EXPECT_EQ(updt::RemoveFromMark(Held(), "zImage\n"), -1);
        EXPECT_EQ(Mark(), bad);
        std::string kept;
        EXPECT_FALSE(updt::KeepMark(Held(), kept));
    }
    // No directory held: nothing can be told either.
    EXPECT_EQ(updt::MarkLists(updt::HeldDir(), "zImage"), updt::Listing::kUnknown);
    ASSERT_TRUE(qtest::WriteAll(dir_ + "/" UPDT_BACKUP_MARK_NAME, good));
    EXPECT_EQ(updt::MarkLists(Held(), "vendor"), updt::Listing::kListed);
}

// Each kind of damage to a saved file is found, named, and fails the whole
// check; a file the mark says was not saved must not be there.
TEST_F(BackupMark, CheckFindsEveryKindOfDamage) {
    struct Case {
        const char *what;
        void (*damage)(const std::string &path);
        int want;
    };
    const Case cases[] = {
        {"untouched", [](const std::string &) {}, UPDT_BACKUP_FILE_SAVED},
        {"one bit flipped",
         [](const std::string &p) {
             std::string t = qtest::ReadAll(p);
             t[3] ^= 0x10;
             qtest::WriteAll(p, t);
         },
         UPDT_BACKUP_FILE_BAD},
        {"cut in half", [](const std::string &p) { ASSERT_EQ(::truncate(p.c_str(), 6), 0); },
         UPDT_BACKUP_FILE_BAD},
        {"removed", [](const std::string &p) { ::unlink(p.c_str()); }, UPDT_BACKUP_FILE_BAD},
        {"a directory in its place",
         [](const std::string &p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0700);
         },
         UPDT_BACKUP_FILE_BAD},
    };
    for (const Case &c : cases) {
        ::rmdir((dir_ + "/zImage").c_str());
        Save("zImage");
        ASSERT_TRUE(MarkWhole({"zImage"})) << c.what;
        c.damage(dir_ + "/zImage");
        EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "zImage"), c.want)
            << c.what;
        EXPECT_EQ(updt::CheckMarkedFiles(updt::HeldDir::Look(dir_.c_str())),
                  c.want == UPDT_BACKUP_FILE_SAVED ? 0 : -1)
            << c.what;
    }
    ::rmdir((dir_ + "/zImage").c_str());
    ASSERT_EQ(updt::ClearMark(updt::HeldDir::Look(dir_.c_str())), 0);
    // Recorded as not saved: its absence is what the restore acts on; a file
    // that turns up there after all is not trusted.
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "vendor\n"), 0);
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "vendor"),
              UPDT_BACKUP_FILE_ABSENT);
    Save("vendor");
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "vendor"),
              UPDT_BACKUP_FILE_BAD);
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "rd.gz"),
              UPDT_BACKUP_FILE_UNLISTED);
    // A mark that cannot be understood proves nothing.
    qtest::WriteAll(dir_ + "/" UPDT_BACKUP_MARK_NAME, "zImage\tlots\n");
    EXPECT_EQ(updt::CheckMarkedFiles(updt::HeldDir::Look(dir_.c_str())), -1);
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "zImage"),
              UPDT_BACKUP_FILE_BAD);
}

// A mark of an earlier build lists bare names: the files it names are taken
// as they are, a missing one as "nothing saved", and a name added now gets
// its record beside them.
TEST_F(BackupMark, MarkOfAnEarlierBuildIsStillRead) {
    Save("zImage");
    qtest::WriteAll(dir_ + "/" UPDT_BACKUP_MARK_NAME, "zImage\nvendor\n");
    EXPECT_EQ(updt::CheckMarkedFiles(updt::HeldDir::Look(dir_.c_str())), 0);
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "zImage"),
              UPDT_BACKUP_FILE_SAVED);
    EXPECT_EQ(updt::CheckSavedFile(updt::HeldDir::Look(dir_.c_str()), "vendor"),
              UPDT_BACKUP_FILE_ABSENT);
    Save("RedBoot.msys");
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(dir_.c_str()), "RedBoot.msys\n"), 0);
    EXPECT_EQ(Mark(), "zImage\nvendor\nRedBoot.msys\t18\t80214a5d\n");
}

// The pointer names every marked directory, is read once at the start of a
// run, and answers only for a directory whose mark is still there.
TEST_F(BackupMark, PointerNamesEveryMarkedDirectory) {
    const std::string other = tmp_ / "quorb@ckup";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    Save("mtd_zImage");
    ASSERT_TRUE(MarkWhole({"mtd_zImage"}));
    ASSERT_EQ(updt::AddToMark(updt::HeldDir::Look(other.c_str()), "vendor\n"), 0);
    EXPECT_EQ(Pointer(), dir_ + "\n" + other + "\n");
    UPDTLoadBackupPointer();
    ASSERT_NE(UPDTPointedBackup("b@ckup"), nullptr);
    EXPECT_EQ(std::string(UPDTPointedBackup("b@ckup")), dir_);
    EXPECT_EQ(std::string(UPDTPointedBackup("quorb@ckup")), other);
    EXPECT_EQ(UPDTPointedBackup("ckup"), nullptr);
    ASSERT_EQ(updt::ClearMark(updt::HeldDir::Look(dir_.c_str())), 0);
    EXPECT_EQ(UPDTPointedBackup("b@ckup"), nullptr);
    EXPECT_EQ(Pointer(), other + "\n");
    ASSERT_EQ(updt::RemoveFromMark(updt::HeldDir::Look(other.c_str()), "vendor\n"), 0);
    EXPECT_EQ(Pointer(), "(none)");
}

TEST_F(BackupMark, DirectoryHeldOpenIsTheOneMarkedWhateverItsNameLeadsTo) {
    Save("zImage");
    const updt::HeldDir held(
        qlibc::unique_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir_);
    ASSERT_TRUE(held);
    // The directory is taken away and a link to another one, with a mark of
    // its own, put under its name.
    const std::string moved = tmp_ / "moved", other = tmp_ / "other";
    ASSERT_EQ(::rename(dir_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    std::ofstream(other + "/" UPDT_BACKUP_MARK_NAME) << "vendor\n";
    ASSERT_EQ(::symlink(other.c_str(), dir_.c_str()), 0);
    const std::set<std::string> otherNames{UPDT_BACKUP_MARK_NAME};

    EXPECT_EQ(updt::MarkLists(held, "vendor"), updt::Listing::kUnlisted);
    ASSERT_EQ(updt::AddToMark(held, "zImage\nvendor\n"), 0);
    EXPECT_EQ(qtest::ReadAll(moved + "/" UPDT_BACKUP_MARK_NAME),
              "zImage\t12\ta783889b\nvendor\t-\n");
    EXPECT_EQ(updt::MarkLists(held, "zImage"), updt::Listing::kListed);
    // The pointer names the directory by its path, as every run finds it.
    EXPECT_EQ(Pointer(), dir_ + "\n");
    ASSERT_EQ(updt::RemoveFromMark(held, "zImage\nvendor\n"), 0);
    EXPECT_EQ(qtest::DirNames(moved), std::set<std::string>{"zImage"});
    EXPECT_EQ(Pointer(), "(none)");
    // The other directory was never written.
    EXPECT_EQ(qtest::DirNames(other), otherNames);
    EXPECT_EQ(qtest::ReadAll(other + "/" UPDT_BACKUP_MARK_NAME), "vendor\n");

    EXPECT_EQ(updt::AddToMark(updt::HeldDir({}, dir_), "zImage\n"), -1);
}

// Every line of the pointer is judged before a run writes anything: a line
// whose path cannot be looked at, a line that is no absolute path and a
// pointer that cannot be read stop the run and change nothing; a line whose
// directory holds no mark is passed over and taken off. The backups that
// cannot be reached are named to the user in the message file, whatever
// their paths hold. It runs with a /tmp of its own (the message file's).
TEST_F(BackupMark, PointerLinesThatCannotBeJudgedStopTheRun) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box(qtest::Sandbox::View::Host);
    box.Tmpfs("/tmp", 1 << 20);
    auto r = box.Run([&] {
        ASSERT_EQ(::mkdir(tmp_.path.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        const std::string marked = dir_, unmarked = tmp_ / "done/b@ckup";
        ASSERT_EQ(::mkdir((tmp_ / "done").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(unmarked.c_str(), 0700), 0);
        Save("mtd_zImage");
        ASSERT_TRUE(MarkWhole({"mtd_zImage"}));
        const std::string away = tmp_ / "volume2/quorb@ckup";
        // A path that would end the message's value, or start a line or a
        // quoting of its own, if it were written as it is.
        const std::string hostile = tmp_ / "v\"2\\$`x\r\t\x7f\"/quorb@ckup";
        // As the message shows it: each such character a '?'.
        const std::string shown =
            tmp_.path + "/v?2" + std::string(3, '?') + "x" + std::string(4, '?') + "/quorb@ckup";
        const std::string tail = " cannot be reached: nothing is written. Mount ";
        const std::string said =
            "extramsg=\"The backup of an unfinished update in [" + away + "]" + tail +
            "its volume again and run the update again, or remove that line from [" + pointer_ +
            "] once the backup is known to be gone.\"\n";
        const std::string saidBoth =
            "extramsg=\"The backups of unfinished updates in [" + away + "], [" + shown + "]" +
            tail + "their volumes again and run the update again, or remove those lines from [" +
            pointer_ + "] once the backups are known to be gone.\"\n";
        // A damaged pointer and one that cannot be read are told as well.
        const auto damaged = [&](const std::string &lines, bool one) {
            return "extramsg=\"The backups of unfinished updates cannot be looked for: [" +
                   pointer_ + "] holds " + (one ? "the line " : "the lines ") + lines + ", which " +
                   (one ? "is no absolute path" : "are no absolute paths") +
                   ", and nothing is written. Remove " + (one ? "that line" : "those lines") +
                   " from [" + pointer_ +
                   "] once no backup of an unfinished update is known to be left, and run the "
                   "update again.\"\n";
        };
        const std::string unreadable =
            "extramsg=\"[" + pointer_ +
            "], which names the backups of unfinished updates, cannot be read: they cannot be "
            "found, and nothing is written. Make it a readable file again, or remove it once no "
            "such backup is known to be left, and run the update again.\"\n";
        struct Case {
            const char *what;
            std::string pointer; // "(dir)": a directory in its place
            int result;
            std::string after;   // the pointer after the check
            std::string message; // the message file after the check
        };
        const Case cases[] = {
            {"no pointer", "(none)", 0, "(none)", "(none)"},
            {"a marked backup", marked + "\n", 0, marked + "\n", "(none)"},
            {"a directory without a mark", unmarked + "\n" + marked + "\n", 0, marked + "\n",
             "(none)"},
            {"only directories without a mark", unmarked + "\n", 0, "(none)", "(none)"},
            {"a file where the directory was", tmp_ / "pointer-file-line" + "\n", 0, "(none)",
             "(none)"},
            {"a backup that cannot be reached", marked + "\n" + away + "\n" + unmarked + "\n", -1,
             marked + "\n" + away + "\n" + unmarked + "\n", said},
            {"two, one with a hostile path", away + "\n" + hostile + "\n" + marked + "\n", -1,
             away + "\n" + hostile + "\n" + marked + "\n", saidBoth},
            {"no absolute path", "volume1/quorb@ckup\n", -1, "volume1/quorb@ckup\n",
             damaged("[volume1/quorb@ckup]", true)},
            {"a NUL in the line", marked + std::string("\0x", 2) + "\n", -1,
             marked + std::string("\0x", 2) + "\n", damaged("[" + marked + "?x]", true)},
            {"more damaged lines than are shown", "a\n" + marked + "\nb$\nc\nd\n", -1,
             "a\n" + marked + "\nb$\nc\nd\n", damaged("[a], [b?], [c] and 1 more", false)},
            {"a damaged line and a backup that cannot be reached", "a\n" + away + "\n", -1,
             "a\n" + away + "\n", said},
            {"a directory in its place", "(dir)", -1, "(dir)", unreadable},
        };
        ASSERT_TRUE(qtest::WriteAll(tmp_ / "pointer-file-line", "a file"));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ::unlink(pointer_.c_str());
            ::rmdir(pointer_.c_str());
            ::unlink(UPDT_MESSAGE_FILE);
            if (c.pointer == "(dir)") {
                ASSERT_EQ(::mkdir(pointer_.c_str(), 0700), 0);
            } else if (c.pointer != "(none)") {
                ASSERT_TRUE(qtest::WriteAll(pointer_, c.pointer));
            }
            UPDTLoadBackupPointer();
            EXPECT_EQ(UPDTCheckBackupPointer(), c.result);
            struct stat st;
            if (c.after == "(dir)") {
                EXPECT_TRUE(::lstat(pointer_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            } else {
                EXPECT_EQ(Pointer(), c.after);
            }
            if (c.result == 0 && c.after == marked + "\n") {
                ASSERT_NE(UPDTPointedBackup("b@ckup"), nullptr);
                EXPECT_EQ(std::string(UPDTPointedBackup("b@ckup")), marked);
            }
            EXPECT_TRUE(Marked());
            EXPECT_EQ(qtest::ReadAll(unmarked + "/x", "(none)"), "(none)");
            EXPECT_EQ(qtest::ReadAll(UPDT_MESSAGE_FILE, "(none)"), c.message);
        }
        // The value reads back whole, as the user interface reads it.
        ASSERT_EQ(::rmdir(pointer_.c_str()), 0);
        ASSERT_TRUE(qtest::WriteAll(pointer_, hostile + "\n"));
        EXPECT_EQ(UPDTCheckBackupPointer(), -1);
        const std::string value = "The backup of an unfinished update in [" + shown + "]" + tail +
                                  "its volume again and run the update again, or remove that "
                                  "line from [" +
                                  pointer_ + "] once the backup is known to be gone.";
        char szValue[1024] = "";
        EXPECT_EQ(
            QLIBCFileGetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szValue, sizeof szValue, 0),
            static_cast<int>(value.size()) + 1);
        EXPECT_EQ(std::string(szValue), value);

        // Sixty long lines, each with what must not reach the message: one
        // line of text, its first three paths cut to their bound.
        std::string lines;
        for (int i = 0; i < 60; ++i)
            lines += tmp_.path + "/v\"\r$`\\\x80\xFF\xC3(" + std::to_string(i) +
                     std::string(3000, 'q') + "/quorb@ckup\n";
        ASSERT_TRUE(qtest::WriteAll(pointer_, lines));
        EXPECT_EQ(UPDTCheckBackupPointer(), -1);
        const std::string text = qtest::ReadAll(UPDT_MESSAGE_FILE);
        EXPECT_LT(text.size(), 1024u);
        EXPECT_EQ(text.find('\n'), text.size() - 1);
        EXPECT_EQ(text.rfind("extramsg=\"The backups of unfinished updates in [" + tmp_.path +
                                 "/v" + std::string(8, '?') + "(0qqq",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("/quorb@ckup] and 57 more cannot be reached"), std::string::npos)
            << text;
        for (const char c : text.substr(0, text.size() - 1))
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 &&
                        static_cast<unsigned char>(c) < 0x7f)
                << text;
        ASSERT_EQ(
            QLIBCFileGetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szValue, sizeof szValue, 0),
            static_cast<int>(text.size()) - 11);
        EXPECT_EQ(std::string(szValue), text.substr(10, text.size() - 12));
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// A directory named by a relative path (a relative volume) is named in the
// pointer by its absolute path, and taken off by either.
TEST_F(BackupMark, PointerNamesADirectoryByItsAbsolutePath) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(tmp_.path.c_str()), 0);
    Save("vendor");
    EXPECT_EQ(updt::AddToMark(updt::HeldDir::Look("b@ckup"), "vendor\n"), 0);
    EXPECT_EQ(Pointer(), dir_ + "\n");
    EXPECT_EQ(UPDTCheckBackupPointer(), 0);
    EXPECT_EQ(updt::RemoveFromMark(updt::HeldDir::Look("b@ckup"), "vendor\n"), 0);
    EXPECT_EQ(Pointer(), "(none)");
    ASSERT_EQ(::chdir(cwd), 0);
}

// Before a backup directory is removed its line goes; when the pointer
// cannot be read, the line may stay, and the directory must too.
TEST_F(BackupMark, DirectoryIsUnlistedBeforeItGoes) {
    const std::string other = tmp_ / "quorb@ckup";
    ASSERT_TRUE(qtest::WriteAll(pointer_, dir_ + "\n" + other + "\n"));
    EXPECT_EQ(UPDTUnlistBackupDir(dir_.c_str()), 0);
    EXPECT_EQ(Pointer(), other + "\n");
    EXPECT_EQ(UPDTUnlistBackupDir(dir_.c_str()), 0); // not named: nothing to do
    EXPECT_EQ(UPDTUnlistBackupDir(other.c_str()), 0);
    EXPECT_EQ(Pointer(), "(none)");
    ASSERT_EQ(::mkdir(pointer_.c_str(), 0700), 0);
    EXPECT_EQ(UPDTUnlistBackupDir(dir_.c_str()), -1);
    ::rmdir(pointer_.c_str());
}

} // namespace

namespace {

// A backup directory held open: after its path is given to another
// directory, the mark is written, looked for, proven and cleared in the
// directory held, and a saved file held open is proven by what it holds,
// not by what now stands under its name.
TEST_F(BackupMark, DirectoryHeldOpenIsTheOneMarkedAndProven) {
    Save("zImage");
    const updt::HeldDir held(
        qlibc::unique_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir_);
    ASSERT_TRUE(held);
    const std::string away = tmp_ / "away";
    ASSERT_EQ(::rename(dir_.c_str(), away.c_str()), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    Save("zImage"); // the same contents under the path: the sums would agree

    updt::BackupMarker marker(held);
    marker.Saved("zImage");
    ASSERT_TRUE(marker.Mark());
    EXPECT_FALSE(Marked());
    EXPECT_TRUE(qtest::ReadAll(away + "/" UPDT_BACKUP_MARK_NAME, "").size() > 0);
    EXPECT_EQ(Pointer(), dir_ + "\n");
    EXPECT_EQ(updt::Marked(held), true);
    EXPECT_EQ(updt::CheckMarkedFiles(held), 0);

    // The saved file held open, then replaced under its name in the held
    // directory: the one held still proves, the name no longer does.
    qlibc::unique_fd file(::openat(held.Fd(), "zImage", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    std::ofstream(away + "/zImage.new") << "forged!";
    ASSERT_EQ(::rename((away + "/zImage.new").c_str(), (away + "/zImage").c_str()), 0);
    EXPECT_EQ(updt::CheckSavedFile(held, "zImage", file.get()), UPDT_BACKUP_FILE_SAVED);
    EXPECT_EQ(updt::CheckSavedFile(held, "zImage"), UPDT_BACKUP_FILE_BAD);

    EXPECT_EQ(updt::ClearMark(held), 0);
    EXPECT_EQ(updt::Marked(held), false);
    EXPECT_EQ(Pointer(), "(none)");
}

} // namespace
