// The single-device flash against the flash stand-in: the layout read back,
// the patch table, an update that fits, one that needs re-partitioning (the
// donor's raw backup cut to its new size), the -g refusal, the roll-back, and
// every stand-in operation of a re-partitioning update failed in turn, ending
// with the flash wholly old or wholly new. Each test runs in a child with
// private /dev and /tmp: the devices are /dev/mtd0 .. /dev/mtd7.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "flash/flash.h"
#include "msys/msys.h"
#include "flash_fixture.hpp"
#include "sandbox.hpp"
#include "platform/mtd_sim.h"
#include "common/updater.h"

namespace {

using qtest::Bytes;
using qtest::Seq;
constexpr std::uint32_t kUnit = QUOR_MSYS_UNIT_SIZE;

struct Row {
    const char *name;
    const char *file;    // image of the update, or nullptr
    std::uint32_t units; // partition size
    std::uint32_t data;  // bytes of data in the partition, 0xFF behind
};

// Partitions 0 .. 7; "spare" has the most room to give.
std::vector<Row> Layout() {
    return {{"boot", "boot.bin", 2, 20000},       {"kernel", "kernel.bin", 8, 100000},
            {"rootfs", "rootfs.bin", 12, 150000}, {"app", "app.bin", 4, 30000},
            {"data", "data.bin", 6, 40000},       {"logo", "logo.bin", 3, 9000},
            {"spare", "spare.bin", 10, 20000},    {"config", "config.bin", 2, 5000}};
}

std::string Dev(int k) {
    return "/dev/mtd" + std::to_string(k);
}

class Rig {
  public:
    // images: file name -> size in bytes, written to the update directory.
    Rig(const std::map<std::string, std::size_t> &images, std::vector<Row> layout = Layout())
        : rows_(std::move(layout)), upd_("/tmp/upd@te", {images.begin(), images.end()}, 50) {
        std::string sim = "erasesize=16384\nmsys.units=967\n";
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            Bytes b = qtest::Pattern(rows_[k].data, static_cast<unsigned>(k + 1));
            b.resize(std::size_t{rows_[k].units} * kUnit, 0xFF);
            qtest::WriteBytes(Dev(static_cast<int>(k)), b);
            sim += "mtd" + std::to_string(k) + ".units=" + std::to_string(rows_[k].units) + "\n";
        }
        qtest::WriteBytes("/dev/mtd.sim", Bytes(sim.begin(), sim.end()));
        gblGroupUpdate = 0;
        for (auto &row : gPatchInfo)
            row = PATCH_INFO{};
        for (std::size_t k = 0; k < rows_.size(); ++k)
            gPatchInfo[k] = PATCH_INFO{rows_[k].name, rows_[k].file, 0, 0, 0, 0, 0, 0, 0};
        gPatchInfoCount = static_cast<int>(rows_.size());
        quor::mtdsim::ResetCounters();
        before_ = Snapshot();
    }

    // The raw backup of every partition, as the backup step leaves it; with
    // Marked(), also its mark (sizes and checksums), leaving out the
    // partition `unlisted` when given.
    void Backup() {
        ASSERT_EQ(::mkdir((upd_.Path() + "/b@ckup").c_str(), 0755), 0);
        // Marked as the flash backup marks it.
        const updt::HeldDir held = updt::HeldDir::Look(upd_.Path() + "/b@ckup");
        updt::BackupMarker marker(held);
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            qtest::WriteBytes(upd_.Path() + "/b@ckup/mtd_" + rows_[k].name,
                              qtest::ReadBytes(Dev(static_cast<int>(k))));
            if (marked_ && unlisted_ != rows_[k].name)
                marker.Saved(std::string("mtd_") + rows_[k].name);
        }
        if (marked_) {
            ASSERT_TRUE(marker.Mark());
        }
    }
    // Another b@ckup, kept aside as <update directory>/forged: each raw
    // backup of the size of the real one but of other bytes, and a mark that
    // records them (made at the b@ckup path, so that it names it). Before
    // Backup().
    void Forge() {
        const std::string dir = upd_.Path() + "/b@ckup";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const updt::HeldDir held = updt::HeldDir::Look(dir);
        updt::BackupMarker marker(held);
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            const std::string name = std::string("mtd_") + rows_[k].name;
            forged_[static_cast<int>(k)] =
                qtest::Pattern(std::size_t{rows_[k].units} * kUnit, static_cast<unsigned>(k + 101));
            qtest::WriteBytes(dir + "/" + name, forged_[static_cast<int>(k)]);
            marker.Saved(name);
        }
        ASSERT_TRUE(marker.Mark());
        ASSERT_EQ(::rename(dir.c_str(), (upd_.Path() + "/forged").c_str()), 0);
    }
    const Bytes &Forged(int k) const { return forged_.at(k); }

    void Marked(std::string unlisted = {}) {
        marked_ = true;
        unlisted_ = std::move(unlisted);
    }

    // The order the functions' inputs imply, and the roll-back after a
    // failure. The result of the first step that failed (0 when none).
    int Run() {
        if (UPDTMSysGetPartitionInfo(recs_) != 8)
            return step_ = 1;
        if (UPDTMSysInitPatchInfo(recs_, 8) != 0)
            return step_ = 2;
        Backup();
        flag_ = 0;
        if (UPDTMSysDoPatch(recs_, 8, &flag_) == 0)
            return step_ = 0;
        rollback_ = UPDTMSysRollBack(recs_, 8, flag_);
        return step_ = 3;
    }

    // File bytes of every device and the unit counts of the state file.
    std::map<std::string, Bytes> Snapshot() const {
        std::map<std::string, Bytes> s;
        for (std::size_t k = 0; k < rows_.size(); ++k)
            s[Dev(static_cast<int>(k))] = qtest::ReadBytes(Dev(static_cast<int>(k)));
        Bytes sim = qtest::ReadBytes("/dev/mtd.sim");
        std::string text(sim.begin(), sim.end());
        std::regex re("mtd[0-9]\\.units=[0-9]+");
        std::string units;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
             it != std::sregex_iterator(); ++it)
            units += it->str() + " ";
        s["units"] = Bytes(units.begin(), units.end());
        return s;
    }

    std::uint32_t Units(int k) const {
        Bytes sim = qtest::ReadBytes("/dev/mtd.sim");
        std::string text(sim.begin(), sim.end());
        std::smatch m;
        std::regex re("mtd" + std::to_string(k) + "\\.units=([0-9]+)");
        return std::regex_search(text, m, re) ? static_cast<std::uint32_t>(std::stoul(m[1])) : 0;
    }

    // Partition k holds the bytes and 0xFF behind them within its size; the
    // file never holds more than the partition.
    void ExpectHolds(int k, const Bytes &data, const std::string &what) const {
        Bytes dev = qtest::ReadBytes(Dev(k));
        const std::size_t size = std::size_t{Units(k)} * kUnit;
        EXPECT_LE(dev.size(), size) << what << ": mtd" << k << " grew past its partition";
        ASSERT_GE(dev.size(), std::min(data.size(), size)) << what << ": mtd" << k;
        EXPECT_TRUE(std::equal(dev.begin(),
                               dev.begin() + static_cast<long>(std::min(data.size(), size)),
                               data.begin()))
            << what << ": mtd" << k;
    }

    void ExpectUnchanged(const std::string &what) const {
        auto now = Snapshot();
        for (const auto &[key, bytes] : before_)
            EXPECT_TRUE(now[key] == bytes) << what << ": " << key << " differs from before";
    }

    // The progress texts written since the last call, as "P 60".
    std::vector<std::string> Progress() { return progress_.Texts(); }

    // Every stand-in operation appended to /dev/trace from now on.
    void flash_trace() { qtest::AppendText("/dev/mtd.sim", "trace=trace\n"); }

    const Bytes &Image(const std::string &name) const { return upd_.Image(name); }
    const Bytes &Before(int k) const { return before_.at(Dev(k)); }
    FIS_ENTRY *Records() { return recs_; }
    int flag() const { return flag_; }
    int rollback() const { return rollback_; }
    const std::string &UpdateDir() const { return upd_.Path(); }

  private:
    std::vector<Row> rows_;
    qtest::UpdateDir upd_;
    qtest::ProgressFifo progress_;
    std::map<std::string, Bytes> before_;
    FIS_ENTRY recs_[8] = {};
    int flag_ = 0;
    int rollback_ = 1;
    int step_ = -1;
    bool marked_ = false;
    std::string unlisted_;
    std::map<int, Bytes> forged_;
};

TEST(MsysFlash, LayoutAndPatchTable) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        // kernel.bin exactly fills its 8 units: no rounding up, balance 0.
        Rig rig({{"kernel.bin", 8 * kUnit}, {"app.bin", 20000}});
        FIS_ENTRY *recs = rig.Records();
        ASSERT_EQ(UPDTMSysGetPartitionInfo(recs), 8);
        std::uint32_t base = 0;
        const std::vector<Row> layout = Layout();
        for (int k = 0; k < 8; ++k) {
            const Row &r = layout[static_cast<std::size_t>(k)];
            EXPECT_STREQ(recs[k].name, r.name);
            EXPECT_EQ(recs[k].flash_base, base) << k;
            EXPECT_EQ(recs[k].size, r.units * kUnit) << k;
            EXPECT_EQ(recs[k].data_length, r.data) << k;
            EXPECT_EQ(recs[k].mem_base | recs[k].entry_point | recs[k].desc_cksum, 0u);
            base += r.units * kUnit;
        }
        ASSERT_EQ(UPDTMSysInitPatchInfo(recs, 8), 0);
        EXPECT_EQ(gEraseBlockSize, kUnit);
        EXPECT_EQ(gPatchInfo[1].iBalance, 0);
        EXPECT_EQ(gPatchInfo[1].fNeedUpdate, 1);
        EXPECT_EQ(gPatchInfo[1].ulDataLen, 8 * kUnit);
        EXPECT_EQ(gPatchInfo[3].iBalance, 4 - 2);
        EXPECT_EQ(gPatchInfo[2].fNeedUpdate, 0);
        EXPECT_EQ(gPatchInfo[2].ulDataLen, 150000u);
        EXPECT_EQ(gPatchInfo[2].iBalance, 12 - 10); // 150000 bytes need 10 units
        EXPECT_EQ(gPatchInfo[6].ulStart, (2u + 8 + 12 + 4 + 6 + 3) * kUnit);
        EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
        EXPECT_EQ(UPDTMSysInitPatchInfo(recs, 0), -1);
        EXPECT_TRUE(log.Contains("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
        EXPECT_TRUE(log.Contains("PATCHINFO: partition[kernel] file[kernel.bin] start = "
                                 "[0x00008000] size[0x131072] datalen=[0x00020000] nblock[8] "
                                 "balance[0] fneedupdate[1]"));
        EXPECT_TRUE(log.Contains("file [rootfs.bin] not included in the patch package"));
    });
}

TEST(MsysFlash, ImagesBeyondTheDeviceAreRefused) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        // The rows without an image hold 2+10+2+3+1+2+1 units of data.
        const std::uint32_t others = 2 + 10 + 2 + 3 + 1 + 2 + 1;
        for (std::uint32_t extra : {0u, 1u}) {
            qtest::SyslogMark log;
            Rig rig({});
            // A sparse image: only its size counts here.
            int fd = ::open("kernel.bin", O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t{967 - others} * kUnit + extra), 0);
            ::close(fd);
            ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8);
            EXPECT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), extra ? -1 : 0) << extra;
            EXPECT_EQ(log.Contains("the binary size exceeds flash size limit(total = 968 blocks)"),
                      extra == 1);
        }
    });
}

TEST(MsysFlash, UpdateThatFits) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        Rig rig({{"kernel.bin", 7 * kUnit + 5}, {"logo.bin", 100}});
        rig.Backup();
        ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), 0);
        int flag = 0;
        ASSERT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), 0);
        EXPECT_EQ(flag, 0);
        rig.ExpectHolds(1, rig.Image("kernel.bin"), "kernel");
        rig.ExpectHolds(5, rig.Image("logo.bin"), "logo");
        for (int k : {0, 2, 3, 4, 6, 7})
            EXPECT_TRUE(qtest::ReadBytes(Dev(k)) == rig.Before(k)) << k;
        EXPECT_EQ(rig.Progress(), Seq({70, 90}));
        // The flag forces every row: those without an image get their backup.
        flag = 1;
        ASSERT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), 0);
        for (int k : {0, 2, 3, 4, 6, 7})
            rig.ExpectHolds(k, rig.Before(k), "forced");
        EXPECT_EQ(rig.Progress(), Seq({65, 70, 75, 80, 85, 90, 95, 100}));
        EXPECT_TRUE(log.Contains("UPDTMSysDoPatch: skip updating [rootfs]"));
        EXPECT_TRUE(log.Contains("UPDTMSysDoPatch: Finish updating [kernel]"));
        EXPECT_TRUE(log.Contains("szCmd=[/bin/dd if='/tmp/upd@te/kernel.bin' of=\"/dev/mtd1\" "
                                 "bs=16384]"));
    });
}

TEST(MsysFlash, RepartitionCutsTheDonorsBackup) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        // kernel needs 10 units and has 8: spare (the most room) gives 2.
        Rig rig({{"kernel.bin", 9 * kUnit + 1}, {"boot.bin", 1000}});
        rig.flash_trace();
        ASSERT_EQ(rig.Run(), 0);
        EXPECT_EQ(rig.flag(), 1);
        EXPECT_EQ(rig.Units(1), 10u);
        EXPECT_EQ(rig.Units(6), 8u);
        for (int k : {0, 2, 3, 4, 5, 7})
            EXPECT_EQ(rig.Units(k), Layout()[static_cast<std::size_t>(k)].units) << k;
        rig.ExpectHolds(0, rig.Image("boot.bin"), "boot");
        rig.ExpectHolds(1, rig.Image("kernel.bin"), "kernel");
        for (int k : {2, 3, 4, 5, 6, 7})
            rig.ExpectHolds(k, rig.Before(k), "from backup");
        EXPECT_EQ(rig.Progress(), Seq({65, 70, 75, 80, 85, 90, 95, 100}));
        // The driver reports the new layout.
        FIS_ENTRY now[8];
        ASSERT_EQ(UPDTMSysGetPartitionInfo(now), 8);
        EXPECT_EQ(now[1].size, 10 * kUnit);
        EXPECT_EQ(now[1].data_length, 9 * kUnit + 1);
        EXPECT_EQ(now[6].size, 8 * kUnit);
        EXPECT_EQ(now[6].data_length, 20000u);
        // And the roll-back puts the old layout and every byte back.
        EXPECT_EQ(UPDTMSysRollBack(rig.Records(), 8, 1), 0);
        rig.ExpectUnchanged("rolled back");
        EXPECT_TRUE(log.Contains("NEED RE-PARTITION!!"));
        EXPECT_TRUE(log.Contains("of=\"/dev/mtd6\" bs=16384 count=8]"));
    });
}

TEST(MsysFlash, GroupUpdateWithoutAnImageIsNotRepartitioned) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        Rig rig({{"kernel.bin", 9 * kUnit + 1}});
        gblGroupUpdate = 1;
        ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), 0);
        int flag = 0;
        EXPECT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), -1);
        gblGroupUpdate = 0;
        EXPECT_EQ(flag, 0);
        rig.ExpectUnchanged("nothing re-partitioned");
        // Without -g a missing raw backup stops it the same way.
        EXPECT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), -1);
        rig.ExpectUnchanged("no backup, nothing re-partitioned");
        // Logged under the name of the step that refuses.
        bool blNamed = false;
        std::regex line(R"(^UPDTMSysDoPatch\(\d+\): failed to update\. \[/tmp/upd@te/boot\.bin\] )"
                        R"(does not exist$)");
        for (const auto &l : log.Lines())
            blNamed = blNamed || std::regex_match(l.text, line);
        EXPECT_TRUE(blNamed);
    });
}

// The driver's data length of the partition that gives room understates what
// it holds: its raw backup holds data past the size it keeps. Cutting the
// backup there would drop that data, so nothing is re-partitioned.
TEST(MsysFlash, DonorsBackupIsCutOnlyWhereErased) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        Rig rig({{"kernel.bin", 9 * kUnit + 1}});
        ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), 0);
        rig.Backup();
        // spare (10 units, 20000 bytes of data reported) gives 2 units; a
        // byte of data lies in its ninth unit.
        const std::string spare = rig.UpdateDir() + "/b@ckup/mtd_spare";
        Bytes b = qtest::ReadBytes(spare);
        b[8 * kUnit + 100] = 0x5A;
        qtest::WriteBytes(spare, b);
        int flag = 0;
        EXPECT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), -1);
        EXPECT_EQ(flag, 0);
        rig.ExpectUnchanged("nothing re-partitioned");
        EXPECT_TRUE(log.Contains("[/tmp/upd@te/b@ckup/mtd_spare] holds data at offset " +
                                 std::to_string(8 * kUnit + 100) + ", past the " +
                                 std::to_string(8 * kUnit) + " bytes kept"));
    });
}

TEST(MsysFlash, RollBackWithoutRepartitionWritesEveryPartition) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        Rig rig({{"kernel.bin", 3 * kUnit}});
        rig.flash_trace();
        // The written kernel reads back wrong: the update fails, the roll-back
        // follows without formatting.
        std::string sim = "flip.read.mtd1=2\n";
        qtest::AppendText("/dev/mtd.sim", sim);
        ASSERT_EQ(rig.Run(), 3);
        EXPECT_EQ(rig.flag(), 0);
        EXPECT_EQ(rig.rollback(), 0);
        rig.ExpectUnchanged("rolled back");
        std::string trace = qtest::ReadAll("/dev/trace");
        EXPECT_EQ(trace.find("format"), std::string::npos);
        EXPECT_EQ(log.Count("UPDTMSysRollBack: Finish updating"), 8u);
        EXPECT_EQ(rig.Progress(), Seq({65, 70, 75, 80, 85, 90, 95, 100}));
        // Without a mark there is nothing to prove the files by: they are
        // taken as they are, and the log says so.
        EXPECT_TRUE(log.Contains("the backup [/tmp/upd@te/b@ckup] carries no mark: its files are "
                                 "taken as they are"));
    });
}

// A backup with its mark: the roll-back after a failed write, and after a
// re-partitioning update, still puts every partition and the old layout
// back, and leaves the mark to its caller.
TEST(MsysFlash, MarkedBackupIsWrittenBackWhole) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        struct Case {
            const char *what;
            std::map<std::string, std::size_t> images;
            const char *fault; // stand-in key that makes the update fail, or nullptr
            int flag;          // what the update leaves
        };
        const Case cases[] = {
            {"write read back wrong", {{"kernel.bin", 3 * kUnit}}, "flip.read.mtd1=2", 0},
            {"after re-partitioning", {{"kernel.bin", 9 * kUnit + 1}}, nullptr, 1},
        };
        for (const Case &c : cases) {
            qtest::SyslogMark log;
            Rig rig(c.images);
            rig.Marked();
            if (c.fault != nullptr)
                qtest::AppendText("/dev/mtd.sim", std::string(c.fault) + "\n");
            const int step = rig.Run();
            ASSERT_EQ(step, c.fault != nullptr ? 3 : 0) << c.what;
            EXPECT_EQ(rig.flag(), c.flag) << c.what;
            const Bytes mark = qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/.unfinished");
            const int rollback =
                step == 3 ? rig.rollback() : UPDTMSysRollBack(rig.Records(), 8, rig.flag());
            EXPECT_EQ(rollback, 0) << c.what;
            rig.ExpectUnchanged(c.what);
            EXPECT_EQ(log.Count("UPDTMSysRollBack: Finish updating"), 8u) << c.what;
            EXPECT_FALSE(log.Contains("carries no mark")) << c.what;
            EXPECT_TRUE(qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/.unfinished") == mark)
                << c.what;
        }
    });
}

// A saved partition that is damaged, missing or not vouched for, or in a
// b@ckup that is not the system's own: the roll-back (also the one that
// would re-partition to the old layout first) and the re-partitioning write
// that takes raw backups format and write nothing, name the file (or
// b@ckup), answer -1 and keep the backup as it is. (A missing
// backup stops the re-partitioning write earlier, see above.)
TEST(MsysFlash, DamagedBackupIsNeverWritten) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        enum class Step { kRollBack, kRollBackRepartitioned, kRepartitioningWrite };
        // kLink: b@ckup a link to the backup; kOpen: b@ckup writable by all.
        enum class Damage { kFlip, kHalve, kDelete, kUnlisted, kLink, kOpen };
        struct Case {
            Step step;
            const char *name; // partition whose backup is damaged
            Damage damage;
            bool marked;
            const char *log; // what the log says of it
        };
        const char *flipped = "has the checksum";
        const char *halved = "bytes, its mark says";
        const char *missing = "the saved file [/tmp/upd@te/b@ckup/mtd_";
        const std::vector<Case> cases = {
            {Step::kRollBack, "kernel", Damage::kFlip, true, flipped},
            {Step::kRollBack, "rootfs", Damage::kHalve, true, halved},
            {Step::kRollBack, "config", Damage::kDelete, true, missing},
            {Step::kRollBack, "config", Damage::kUnlisted, true, "holds no saved [config]"},
            {Step::kRollBackRepartitioned, "spare", Damage::kFlip, true, flipped},
            {Step::kRollBackRepartitioned, "kernel", Damage::kHalve, true, halved},
            {Step::kRollBackRepartitioned, "boot", Damage::kDelete, true, missing},
            {Step::kRepartitioningWrite, "spare", Damage::kFlip, true, flipped},
            {Step::kRepartitioningWrite, "rootfs", Damage::kHalve, true, halved},
            {Step::kRepartitioningWrite, "app", Damage::kUnlisted, true, "holds no saved [app]"},
            // Without a mark, the size is still the partition's.
            {Step::kRollBack, "rootfs", Damage::kHalve, false, "its record says 196608"},
            {Step::kRollBack, "config", Damage::kDelete, false, "backup image"},
            {Step::kRepartitioningWrite, "logo", Damage::kHalve, false, "its record says 49152"},
            // b@ckup that is not the system's own is not read at all.
            {Step::kRollBack, "kernel", Damage::kLink, true, "it is a symbolic link"},
            {Step::kRepartitioningWrite, "kernel", Damage::kOpen, false,
             "others than its owner may write it"},
        };
        for (const Case &c : cases) {
            const std::string what =
                std::string(c.name) + " case " + std::to_string(&c - cases.data());
            const bool blRepartition = c.step != Step::kRollBack;
            Rig rig({{"kernel.bin", blRepartition ? 9 * kUnit + 1 : 3 * kUnit}});
            if (c.marked)
                rig.Marked(c.damage == Damage::kUnlisted ? c.name : "");
            ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8);
            ASSERT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), 0);
            rig.Backup();
            int flag = 0;
            if (c.step != Step::kRepartitioningWrite) {
                ASSERT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), 0) << what;
                ASSERT_EQ(flag, blRepartition ? 1 : 0) << what;
            }
            const std::string path = rig.UpdateDir() + "/b@ckup/mtd_" + c.name;
            Bytes saved = qtest::ReadBytes(path);
            if (c.damage == Damage::kFlip)
                saved[saved.size() / 2] ^= 0x01;
            else if (c.damage == Damage::kHalve)
                saved.resize(saved.size() / 2);
            const std::string dir = rig.UpdateDir() + "/b@ckup";
            if (c.damage == Damage::kDelete) {
                ASSERT_EQ(::unlink(path.c_str()), 0);
            } else if (c.damage == Damage::kLink) {
                ASSERT_EQ(::rename(dir.c_str(), (dir + ".real").c_str()), 0);
                ASSERT_EQ(::symlink("b@ckup.real", dir.c_str()), 0);
            } else if (c.damage == Damage::kOpen) {
                ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
            } else {
                qtest::WriteBytes(path, saved);
            }
            const auto before = rig.Snapshot();
            const Bytes mark = qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/.unfinished");
            rig.flash_trace();
            qtest::SyslogMark log;
            if (c.step == Step::kRepartitioningWrite) {
                EXPECT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), -1) << what;
                EXPECT_EQ(flag, 0) << what;
            } else {
                EXPECT_EQ(UPDTMSysRollBack(rig.Records(), 8, flag), -1) << what;
            }
            EXPECT_TRUE(rig.Snapshot() == before) << what << ": the flash changed";
            // No request that formats, cuts or writes reached the device.
            const std::string trace = qtest::ReadAll("/dev/trace");
            for (const char *op : {"format", "partition", "write", "erase"})
                EXPECT_FALSE(std::regex_search(trace, std::regex(std::string("(^|\n)") + op + " ")))
                    << what << ": " << op;
            EXPECT_FALSE(log.Contains("szCmd=") || log.Contains("command=")) << what;
            EXPECT_TRUE(log.Contains(c.log)) << what;
            EXPECT_TRUE(log.Contains("cannot be written back: nothing is written, the backup is "
                                     "kept"))
                << what;
            EXPECT_TRUE(qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/.unfinished") == mark) << what;
            if (c.damage != Damage::kDelete) {
                EXPECT_TRUE(qtest::ReadBytes(path) == saved) << what;
            }
        }
    });
}

// The owner of the update directory exchanges b@ckup for a forged one (its
// files as large as the real ones, its mark matching them) after the raw
// backups were checked: a stand-in of dd makes the move just before the
// first partition is written. The roll-back (also after re-partitioning)
// and the writes that take raw backups write the backups they checked, and
// not a byte of the forged ones.
TEST(MsysFlash, BackupExchangedAfterItsCheckIsNeverWritten) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::WriteBytes("/tmp/dd.real", qtest::ReadBytes("/bin/dd"));
        ASSERT_EQ(::chmod("/tmp/dd.real", 0755), 0);
        const std::string standIn = "#!/bin/sh\n"
                                    "if [ -e /tmp/swap ]; then\n"
                                    "  rm /tmp/swap\n"
                                    "  mv /tmp/upd@te/b@ckup /tmp/upd@te/b@ckup.checked\n"
                                    "  mv /tmp/upd@te/forged /tmp/upd@te/b@ckup\n"
                                    "fi\n"
                                    "exec /tmp/dd.real \"$@\"\n";
        qtest::WriteBytes("/tmp/dd", Bytes(standIn.begin(), standIn.end()));
        ASSERT_EQ(::chmod("/tmp/dd", 0755), 0);
        ASSERT_EQ(::mount("/tmp/dd", "/bin/dd", nullptr, MS_BIND, nullptr), 0);
        enum class Step { kRollBack, kWrite };
        struct Case {
            const char *what;
            std::size_t kernel; // bytes of kernel.bin, the update's one image
            int flag;           // the write's flag going in
            Step step;          // what runs after the exchange is armed
            int flagAfter;      // the flag the write leaves
        };
        const Case cases[] = {
            {"roll-back", 3 * kUnit, 0, Step::kRollBack, 0},
            {"roll-back to the old layout", 9 * kUnit + 1, 0, Step::kRollBack, 1},
            {"re-partitioning write", 9 * kUnit + 1, 0, Step::kWrite, 1},
            {"write of every row", 3 * kUnit, 1, Step::kWrite, 1},
        };
        for (const Case &c : cases) {
            qtest::SyslogMark log;
            Rig rig({{"kernel.bin", c.kernel}});
            rig.Marked();
            rig.Forge();
            ASSERT_EQ(UPDTMSysGetPartitionInfo(rig.Records()), 8) << c.what;
            ASSERT_EQ(UPDTMSysInitPatchInfo(rig.Records(), 8), 0) << c.what;
            rig.Backup();
            int flag = c.flag;
            if (c.step == Step::kRollBack) {
                ASSERT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), 0) << c.what;
                qtest::WriteBytes("/tmp/swap", {});
                EXPECT_EQ(UPDTMSysRollBack(rig.Records(), 8, flag), 0) << c.what;
                rig.ExpectUnchanged(c.what);
            } else {
                qtest::WriteBytes("/tmp/swap", {});
                EXPECT_EQ(UPDTMSysDoPatch(rig.Records(), 8, &flag), 0) << c.what;
                rig.ExpectHolds(1, rig.Image("kernel.bin"), c.what);
                for (int k : {0, 2, 3, 4, 5, 6, 7})
                    rig.ExpectHolds(k, rig.Before(k), c.what);
            }
            EXPECT_EQ(flag, c.flagAfter) << c.what;
            // The exchange was made before the first write.
            EXPECT_TRUE(qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/mtd_boot") == rig.Forged(0))
                << c.what;
            ::unlink("/tmp/swap");
        }
    });
}

struct Op {
    std::string op, dev;
    int k;
};

TEST(MsysFlash, EveryFaultEndsWhollyOldOrWhollyNew) {
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        const std::map<std::string, std::size_t> images = {{"kernel.bin", 9 * kUnit + 1},
                                                           {"app.bin", 3000}};
        std::map<std::string, Bytes> after;
        std::vector<Op> ops;
        {
            Rig clean(images);
            clean.flash_trace();
            ASSERT_EQ(clean.Run(), 0);
            after = clean.Snapshot();
            std::string text = qtest::ReadAll("/dev/trace");
            std::regex re("(\\w+) (mtd[0-9]+) ([0-9]+)\n");
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re);
                 it != std::sregex_iterator(); ++it)
                ops.push_back({(*it)[1].str(), (*it)[2].str(), std::stoi((*it)[3].str())});
        }
        std::map<std::string, int> seen;
        for (const Op &op : ops)
            ++seen[op.op];
        for (const char *name : {"getpartition", "format", "partition", "read"})
            EXPECT_GT(seen[name], 0) << name;
        // Every request fails once; of the read-back of each partition, the
        // first read fails and the last one returns a changed byte (a fault
        // between them behaves like these).
        std::map<std::string, int> firstRead, lastRead;
        for (const Op &op : ops)
            if (op.op == "read") {
                firstRead.emplace(op.dev, op.k);
                lastRead[op.dev] = op.k;
            }
        for (const Op &op : ops) {
            for (const char *kind : {"fail", "flip"}) {
                bool blRead = op.op == "read";
                if (std::string(kind) == "flip" ? !(blRead && lastRead[op.dev] == op.k)
                                                : (blRead && firstRead[op.dev] != op.k))
                    continue;
                std::string what =
                    std::string(kind) + "." + op.op + "." + op.dev + "=" + std::to_string(op.k);
                Rig rig(images);
                qtest::AppendText("/dev/mtd.sim", what + "\n");
                int step = rig.Run();
                if (step == 0) {
                    auto now = rig.Snapshot();
                    for (const auto &[key, bytes] : after)
                        EXPECT_TRUE(now[key] == bytes) << what << ": " << key << " not new";
                } else {
                    if (step == 3) {
                        EXPECT_EQ(rig.rollback(), 0) << what;
                    }
                    rig.ExpectUnchanged(what);
                }
            }
        }
    });
}

} // namespace
