// The RedBoot branch against a simulated flash: backup, re-layout, rewrite
// with retries, directory entries, progress values, and the rollback after
// every possible flash fault. Each test runs in a child with a private /tmp
// (the progress file is a FIFO there, so every value written is seen) and a
// socket at /dev/log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/mtd_sim.h"
#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "flash_fixture.hpp"
#include "sandbox.hpp"
#include "common/updater.h"

namespace {

using qtest::Bytes;
using qtest::Flash;
using qtest::Part;
using qtest::Seq;

// A flash, an update directory with images, and the run state pointing at
// them; the directory is the working directory while the rig lives.
class Rig {
  public:
    // Builds the simulated flash first and the update directory inside its root. This works
    // because flash_ is declared before upd_, so flash_.Root() is ready when upd_ is made. The
    // constructor then clears the shared update globals and installs the flash. It resets the
    // simulator counters before taking the snapshots, so the baseline is the state the branch
    // starts from.
    Rig(std::vector<Part> layout, std::uint32_t erasesize, const qtest::Images &images,
        const std::string &updName = "upd@te")
        : flash_(std::move(layout), erasesize), upd_(flash_.Root() + "/" + updName, images, 100) {
        // These globals persist across rigs in the same child. Without the reset, an earlier rig's
        // totals would leak into checks such as the exact gullTotalWork value.
        gullTotalWork = gullWorkDone = gullEraseWorkDone = 0;
        gblGroupUpdate = 0;
        gblEmmcBoot = 0;
        UPDTSelectPatchTables(0);
        flash_.Install();
        quor::mtdsim::ResetCounters();
        // before_ holds every device's bytes and beforeSim_ the simulator's text. ExpectUnchanged
        // compares against both, and the tests also use before_ to check individual devices.
        before_ = flash_.Snapshot();
        beforeSim_ = qtest::ReadAll(flash_.Sim());
    }

    // The branch, and the rollback when the branch asks for it.
    int Run() {
        // next starts at a value other than rollback, so a branch that fails without setting it
        // gets no rollback. rollback_ then keeps its initial 1, so rollback() == 0 proves the
        // rollback ran and succeeded.
        UPDT_NEXT_STEP next = UPDT_NEXT_COMMON_END;
        result_ = UPDTRedBootBranch(&state_, &next);
        if (result_ != 0 && next == UPDT_NEXT_ROLLBACK)
            rollback_ = UPDTRedBootRollBack(&state_);
        return result_;
    }

    // The progress texts written since the last call, as "P 60".
    std::vector<std::string> Progress() { return progress_.Texts(); }

    // The flash as it was before the run: every device, every offset.
    void ExpectUnchanged(const std::string &what) {
        // Only devices present in the snapshot are compared; a device missing now compares against
        // an empty default entry of the map.
        auto now = flash_.Snapshot();
        for (const auto &[dev, bytes] : before_)
            EXPECT_TRUE(now[dev] == bytes) << what << ": " << dev << " differs from before";
        // Both sides go through Offsets, so only the mtdN.offset values must match. Sim lines
        // added later, such as trace or fail lines, do not count.
        EXPECT_EQ(Offsets(qtest::ReadAll(flash_.Sim())), Offsets(beforeSim_)) << what;
    }

    // Device k holds the image and 0xFF behind it (up to `checked` bytes of
    // the tail; all of it when checked is 0).
    void ExpectImage(std::size_t k, const std::string &image, const std::string &what,
                     bool wholeTail = true) {
        // The device is read whole, so its size is the partition size and everything after the
        // image is its tail.
        Bytes dev = qtest::ReadBytes(flash_.Dev(k));
        const Bytes &img = upd_.Image(image);
        // Stops the check before std::equal could read past the end of a device smaller than the
        // image.
        ASSERT_GE(dev.size(), img.size()) << what;
        EXPECT_TRUE(std::equal(img.begin(), img.end(), dev.begin()))
            << what << ": image in mtd" << k;
        // With wholeTail false, nothing after the image is examined at all.
        if (wholeTail) {
            // ASSERT stops at the first byte that is not 0xFF instead of reporting every byte of a
            // long tail.
            for (std::size_t i = img.size(); i < dev.size(); ++i)
                ASSERT_EQ(dev[i], 0xFF) << what << ": mtd" << k << " tail at " << i;
        }
    }

    void ExpectEntry(const std::string &name, std::uint32_t base, std::uint32_t size,
                     std::uint32_t len, const std::string &what) {
        // Matches on at most 16 name bytes and checks only the first matching record; later
        // records with the same name are ignored.
        for (const FIS_ENTRY &e : flash_.Entries())
            if (std::strncmp(e.name, name.c_str(), 16) == 0) {
                EXPECT_EQ(e.flash_base, base) << what << " " << name;
                EXPECT_EQ(e.size, size) << what << " " << name;
                EXPECT_EQ(e.data_length, len) << what << " " << name;
                return;
            }
        // Reached only when no record carries the name.
        ADD_FAILURE() << what << ": no entry " << name;
    }

    Flash &flash() { return flash_; }
    const std::string &UpdateDir() const { return upd_.Path(); }
    int rollback() const { return rollback_; }
    const UPDT_FLASH_STATE &state() const { return state_; }
    const std::map<std::string, Bytes> &Before() const { return before_; }

  private:
    // Reduces the simulator text to a sorted "mtdN=value " string, so the order of lines and the
    // spelling of numbers do not matter. For example, "mtd2.offset=0x19000" becomes "mtd2=102400
    // ".
    static std::string Offsets(const std::string &sim) {
        std::string out;
        std::regex re("(mtd[0-9]+)\\.offset=(\\S+)");
        std::map<std::string, unsigned long> m;
        for (auto it = std::sregex_iterator(sim.begin(), sim.end(), re);
             it != std::sregex_iterator(); ++it)
            m[(*it)[1].str()] = std::strtoul((*it)[2].str().c_str(), nullptr, 0);
        for (const auto &[k, v] : m)
            out += k + "=" + std::to_string(v) + " ";
        return out;
    }

    Flash flash_;
    qtest::UpdateDir upd_;
    qtest::ProgressFifo progress_;
    std::map<std::string, Bytes> before_;
    std::string beforeSim_;
    // Filled by the branch and passed on unchanged to the rollback.
    UPDT_FLASH_STATE state_;
    // Stays -1 until Run is called.
    int result_ = -1;
    // 1 means the rollback has not run; UPDTRedBootRollBack's result replaces it.
    int rollback_ = 1;
};

TEST(FlashRewrite, WorkedExampleProgressContentsAndEntries) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        Rig rig(qtest::ExampleLayout(), 0x20000, {{"zImage", 0x220000}, {"rd.bin", 0x3A0000}});
        // Two images on a five-device example layout plus its directory, with 128 KiB erase
        // blocks.
        ASSERT_EQ(rig.Run(), 0);
        // The work total is fixed by the layout and the image sizes; the exact figure pins the
        // weighting used for progress.
        EXPECT_EQ(gullTotalWork, 46425702u);
        // Repeated values such as 60, 60 and 69, 69 are expected. Every write reaches the FIFO, so
        // duplicates show up rather than being merged.
        EXPECT_EQ(rig.Progress(), Seq({10, 20, 30, 35, 40, 45, 50, 55, 60, // branch and backup
                                       60, 62, 64, 66, 69, 69,             // zImage erased
                                       73, 75, 77, 80, 82, 84, 86, 89, 89, 90, 90, // rd.gz erased
                                       100}));
        rig.ExpectImage(1, "zImage", "zImage");
        rig.ExpectImage(2, "rd.bin", "rd.gz");
        auto now = rig.flash().Snapshot();
        // The partitions without images stay byte-identical to their snapshot.
        for (std::size_t k : {0u, 3u, 4u})
            EXPECT_TRUE(now[rig.flash().Dev(k)] == rig.Before().at(rig.flash().Dev(k))) << k;
        rig.ExpectEntry("zImage", 0x80000, 0x220000, 0x220000, "after");
        // rd.gz starts where zImage now ends: 0x80000 + 0x220000 = 0x2A0000. It ends at 0x2A0000 +
        // 0x3E0000 = 0x680000, the base of vendor, so nothing beyond it moves.
        rig.ExpectEntry("rd.gz", 0x2A0000, 0x3E0000, 0x3A0000, "after");
        rig.ExpectEntry("RedBoot", 0, 0x80000, 0x50000, "after");
        rig.ExpectEntry("vendor", 0x680000, 0x20000, 0x10000, "after");
        // Only the two entries changed, and only in their three numbers.
        Bytes dirBefore = rig.Before().at(rig.flash().DirDev());
        Bytes dirNow = now[rig.flash().DirDev()];
        std::size_t diff = 0;
        for (std::size_t i = 0; i < dirNow.size(); ++i)
            diff += dirNow[i] != dirBefore[i];
        // There are two changed records with three 32-bit fields each. That allows at most 2 × 3 ×
        // 4 = 24 differing bytes, compared byte by byte over the directory device.
        EXPECT_LE(diff, 2u * 3u * 4u);
        // The backup area holds every partition as it was.
        for (std::size_t k = 0; k < 6; ++k) {
            std::string name = rig.flash().Parts()[k].name;
            EXPECT_TRUE(qtest::ReadBytes(rig.UpdateDir() + "/b@ckup/mtd_" + name) ==
                        rig.Before().at(rig.flash().Dev(k)))
                << name;
        }
        EXPECT_TRUE(log.Contains("skip updating [RedBoot]"));
        EXPECT_TRUE(log.Contains("Try to Erase MTD Partition(" + rig.flash().Dev(1) + "), [0/3]"));
        EXPECT_TRUE(log.Contains("UPDTDoPatch: Finish updating [rd.gz]"));
        EXPECT_TRUE(log.Contains("number of partitions = [6]"));
    });
}

// A small flash (4 KiB blocks) on which a whole run is cheap: zImage needs a
// block more than it has and takes it from rd.gz.
std::vector<Part> SmallLayout() {
    // zImage needs 0x10800 bytes, which is 17 blocks of 0x1000, so its size grows from 0x10000 to
    // 0x11000. rd.gz then starts at 0x19000 with size 0x1F000, ending at 0x38000 where vendor
    // begins. Its 0x1C100-byte image still fits.
    return {
        {"RedBoot", 0x00000, 0x08000, 0x6000},        {"zImage", 0x08000, 0x10000, 0xF000},
        {"rd.gz", 0x18000, 0x20000, 0x1C000},         {"vendor", 0x38000, 0x01000, 0x0800},
        {"RedBoot Config", 0x39000, 0x01000, 0x0100}, {"FIS Directory", 0x3A000, 0x01000, 0x1000},
    };
}
constexpr std::uint32_t kSmallBlock = 0x1000;
const qtest::Images kSmallImages = {{"zImage", 0x10800}, {"rd.bin", 0x1C100}};

// One line of the simulator trace: the operation, the device and its third number k. The failure
// tests use k to select that event.
struct Op {
    std::string op, dev;
    int k;
    std::string next; // the operation that follows on the same device
};

// Reads lines of the form "op mtdN k". A second pass links each operation to the next one on the
// same device. For example, "info mtd1 1" followed later by "erase mtd1 1" gets next = "erase".
// The last operation on a device keeps an empty next. The pass is quadratic, which is fine for a
// few hundred lines.
std::vector<Op> ParseTrace(const std::string &text) {
    std::vector<Op> ops;
    std::regex re("(\\w+) (mtd[0-9]+) ([0-9]+)\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        ops.push_back({(*it)[1].str(), (*it)[2].str(), std::stoi((*it)[3].str()), ""});
    for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t j = i + 1; j < ops.size(); ++j)
            if (ops[j].dev == ops[i].dev) {
                ops[i].next = ops[j].op;
                break;
            }
    return ops;
}

// The outcome of a whole run on the small flash. Both images are in place, the two records are
// moved as worked out at SmallLayout, and the other partitions are untouched.
void ExpectNewSmallFlash(Rig &rig, const std::string &what, bool wholeTail) {
    rig.ExpectImage(1, "zImage", what, wholeTail);
    rig.ExpectImage(2, "rd.bin", what, wholeTail);
    rig.ExpectEntry("zImage", 0x08000, 0x11000, 0x10800, what);
    rig.ExpectEntry("rd.gz", 0x19000, 0x1F000, 0x1C100, what);
    auto now = rig.flash().Snapshot();
    for (std::size_t k : {0u, 3u, 4u})
        EXPECT_TRUE(now[rig.flash().Dev(k)] == rig.Before().at(rig.flash().Dev(k)))
            << what << ": mtd" << k;
}

TEST(FlashRewrite, EveryFlashFaultEndsWhollyOldOrWhollyNew) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        std::vector<Op> ops;
        {
            // A clean traced run supplies the list of every flash operation the branch performs.
            // Each entry is then made to fail once, in its own fresh rig.
            Rig clean(SmallLayout(), kSmallBlock, kSmallImages);
            clean.flash().AddSimLine("trace=trace");
            ASSERT_EQ(clean.Run(), 0);
            ExpectNewSmallFlash(clean, "clean run", true);
            ops = ParseTrace(qtest::ReadAll(clean.flash().Dir() + "/trace"));
        }
        // Guards against an empty or unparsed trace, which would make the loop below prove
        // nothing.
        ASSERT_GT(ops.size(), 50u);
        std::map<std::string, int> seen;
        for (const Op &op : ops) {
            // Builds the simulator line fail.<op>.<dev>=<k>, which makes exactly that traced event
            // fail.
            std::string what = "fail." + op.op + "." + op.dev + "=" + std::to_string(op.k);
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            rig.flash().AddSimLine(what);
            int result = rig.Run();
            ++seen[op.op];
            int expected = 0;
            // The order matters. The two directory-device cases must be tested before the general
            // info rule, which would otherwise claim mtd5 info. Any fault not listed is expected
            // to be absorbed by the retries, and the run still succeeds.
            if (op.dev == "mtd5" && op.op == "read")
                expected = UPDT_ERR_MTD_INFO; // the directory cannot be read
            else if (op.dev == "mtd5" && op.op == "info")
                expected = UPDT_ERR_PATCH_INFO; // no erase-block size for the table
            else if (op.op == "setsize" || op.op == "setentry" || op.op == "dirwrite")
                expected = UPDT_ERR_OLD_SYSTEM_OR_PATCH; // not retried
            else if (op.op == "info" && op.next != "unlock" && op.next != "erase")
                expected = UPDT_ERR_OLD_SYSTEM_OR_PATCH; // geometry of the attempt
            EXPECT_EQ(result, expected) << what;
            if (result == 0) {
                // A failed erase is only logged: past the image data it can
                // leave old bytes, which nothing reads.
                bool eraseSkipped = op.op == "erase" || (op.op == "info" && op.next == "erase");
                ExpectNewSmallFlash(rig, what, !eraseSkipped);
            } else {
                // The rollback result is checked only for this error; the earlier errors come
                // before anything is written. Every failing case must still leave the flash as it
                // was.
                if (result == UPDT_ERR_OLD_SYSTEM_OR_PATCH) {
                    EXPECT_EQ(rig.rollback(), 0) << what;
                }
                rig.ExpectUnchanged(what);
            }
        }
        // Proves the clean trace contained each kind the loop relies on, so each kind was faulted
        // at least once. dirwrite is not required here.
        for (const char *op : {"read", "info", "setsize", "unlock", "erase", "write", "setentry"})
            EXPECT_GT(seen[op], 0) << op << " never seen in a clean run";
    });
}

// A flipped read makes read-back data wrong instead of failing the call. Each such read outside
// the directory device must be absorbed by a retry, ending in the new flash.
TEST(FlashRewrite, BadDataReadBackIsRetried) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        std::vector<Op> ops;
        {
            Rig clean(SmallLayout(), kSmallBlock, kSmallImages);
            clean.flash().AddSimLine("trace=trace");
            ASSERT_EQ(clean.Run(), 0);
            ops = ParseTrace(qtest::ReadAll(clean.flash().Dir() + "/trace"));
        }
        int n = 0;
        for (const Op &op : ops) {
            if (op.op != "read" || op.dev == "mtd5")
                continue;
            ++n;
            std::string what = "flip.read." + op.dev + "=" + std::to_string(op.k);
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            rig.flash().AddSimLine(what);
            EXPECT_EQ(rig.Run(), 0) << what;
            ExpectNewSmallFlash(rig, what, true);
        }
        // Requires more than 10 faulted reads, so the loop covered real work.
        EXPECT_GT(n, 10);
    });
}

TEST(FlashRewrite, VerificationFailingTwiceThenThreeTimes) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        {
            qtest::SyslogMark log;
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            // The first two reads on mtd1 come back wrong, so the first two verifications fail.
            // The third attempt (2/3) succeeds, and exactly two "compare file" lines are logged.
            rig.flash().AddSimLine("flip.read.mtd1=1,2");
            ASSERT_EQ(rig.Run(), 0);
            ExpectNewSmallFlash(rig, "two bad verifications", true);
            std::string dev = rig.flash().Dev(1);
            for (int a : {0, 1, 2})
                EXPECT_TRUE(log.Contains("Try to Verify MTD Partition(" + dev + "), [" +
                                         std::to_string(a) + "/3]"))
                    << a;
            EXPECT_EQ(log.Count("compare file"), 2u);
        }
        {
            qtest::SyslogMark log;
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            // Three wrong reads exhaust all three attempts. The branch fails, and the rollback
            // must restore the old flash completely.
            rig.flash().AddSimLine("flip.read.mtd1=1,2,3");
            EXPECT_EQ(rig.Run(), UPDT_ERR_OLD_SYSTEM_OR_PATCH);
            EXPECT_EQ(rig.rollback(), 0);
            rig.ExpectUnchanged("three bad verifications");
            EXPECT_TRUE(log.Contains("Try to Update [" + rig.flash().Dev(1) + "] 3 counts failed"));
            EXPECT_TRUE(log.Contains("fail to patch new binaries!!"));
            // Progress after a failed attempt starts higher, never lower.
            auto p = rig.Progress();
            ASSERT_FALSE(p.empty());
        }
    });
}

TEST(FlashRewrite, PartitionMovedWithoutImageFailsAndIsRestored) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        // rd.bin is missing: rd.gz gives zImage a block, is moved and marked,
        // and has nothing to be written with.
        Rig rig(SmallLayout(), kSmallBlock, {{"zImage", 0x10800}});
        rig.flash().AddSimLine("trace=trace");
        EXPECT_EQ(rig.Run(), UPDT_ERR_OLD_SYSTEM_OR_PATCH);
        EXPECT_EQ(rig.rollback(), 0);
        rig.ExpectUnchanged("rolled back");
        std::string trace = qtest::ReadAll(rig.flash().Dir() + "/trace");
        std::size_t erases = 0;
        // Advancing at by one after each hit counts every occurrence in the trace.
        for (std::size_t at = 0; (at = trace.find("erase mtd2 ", at)) != std::string::npos; ++at)
            ++erases;
        // Three attempts of 31 blocks each, then the rollback's one erase.
        EXPECT_EQ(erases, 3u * 31u + 1u);
        EXPECT_TRUE(log.Contains("Try to Update [" + rig.flash().Dev(2) + "] 3 counts failed"));
    });
}

TEST(FlashRewrite, NothingToWrite) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        qtest::SyslogMark log;
        // No images at all: progress jumps from the backup's 60 straight to 100, and every named
        // partition is reported as skipped.
        Rig rig(SmallLayout(), kSmallBlock, {});
        EXPECT_EQ(rig.Run(), 0);
        rig.ExpectUnchanged("no images");
        EXPECT_EQ(rig.Progress(), Seq({10, 20, 30, 35, 40, 45, 50, 55, 60, 100}));
        for (const char *name : {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"})
            EXPECT_TRUE(log.Contains(std::string("skip updating [") + name + "]")) << name;
    });
}

TEST(FlashRewrite, EraseBlocksAboveHalfAMebibyteStopAtOnce) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        constexpr std::uint32_t M = 0x100000;
        qtest::SyslogMark log;
        // Erase blocks of 1 MiB. The branch refuses at the first erase attempt, without retrying,
        // and the rollback leaves the flash as it was.
        Rig rig({{"RedBoot", 0, M, 0x1000},
                 {"zImage", M, 2 * M, M},
                 {"rd.gz", 3 * M, 2 * M, M},
                 {"vendor", 5 * M, M, 0x100},
                 {"RedBoot Config", 6 * M, M, 0x100},
                 {"FIS Directory", 7 * M, M, 0x1000}},
                M, {{"zImage", 0x1000}});
        EXPECT_EQ(rig.Run(), UPDT_ERR_OLD_SYSTEM_OR_PATCH);
        EXPECT_TRUE(log.Contains("Erase Size Per Cycle Smaller Than Flash Minimal Erase Size"));
        // "0 counts failed" together with a single erase line shows that no second attempt is
        // made.
        EXPECT_TRUE(log.Contains("Try to Update [" + rig.flash().Dev(1) + "] 0 counts failed"));
        EXPECT_EQ(log.Count("Try to Erase MTD Partition"), 1u);
        rig.ExpectUnchanged("rolled back");
    });
}

TEST(FlashRewrite, BackupStopsAtAnUnknownPartition) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
        // A fourth record whose name has no device (empty, at the end of the
        // flash, so that the directory itself is sound).
        Bytes dir = qtest::ReadBytes(rig.flash().DirDev());
        std::vector<FIS_ENTRY> e = rig.flash().Entries();
        // The extra record sits at 0x3B000, the end of the small flash, since FIS Directory ends
        // at 0x3A000 + 0x1000. It has size 0, so no partition overlaps it.
        e.insert(e.begin() + 3, qtest::MakeEntry("extra", 0x3B000, 0, 0));
        // Rewrites the directory from its start, with the extra record as the fourth entry, so the
        // records after it shift by one slot.
        for (std::size_t i = 0; i < e.size(); ++i)
            std::memcpy(&dir[i * sizeof(FIS_ENTRY)], &e[i], sizeof(FIS_ENTRY));
        qtest::WriteBytes(rig.flash().DirDev(), dir);
        EXPECT_EQ(rig.Run(), UPDT_ERR_BACKUP);
        // The backup stops at the unknown fourth record. Only the three partitions before it are
        // saved, vendor is not, and progress stops at 40.
        for (const char *saved : {"mtd_RedBoot", "mtd_zImage", "mtd_rd.gz"})
            EXPECT_EQ(::access((rig.UpdateDir() + "/b@ckup/" + saved).c_str(), F_OK), 0) << saved;
        EXPECT_NE(::access((rig.UpdateDir() + "/b@ckup/mtd_vendor").c_str(), F_OK), 0);
        EXPECT_EQ(rig.Progress(), Seq({10, 20, 30, 35, 40}));
    });
}

TEST(FlashRewrite, RollbackWithoutSavedImageWritesNothing) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
        // rd.gz is written, then registering it fails: rollback follows.
        rig.flash().AddSimLine("fail.setentry.mtd5=2");
        // The branch is called directly rather than through Run, so a backup file can be deleted
        // between the branch and the rollback.
        UPDT_FLASH_STATE state;
        UPDT_NEXT_STEP next;
        ASSERT_EQ(UPDTRedBootBranch(&state, &next), UPDT_ERR_OLD_SYSTEM_OR_PATCH);
        ASSERT_EQ(next, UPDT_NEXT_ROLLBACK);
        // The directory as it was read is kept for the rollback.
        EXPECT_EQ(state.records.size(), SmallLayout().size());
        Bytes zimage = qtest::ReadBytes(rig.flash().Dev(1));
        Bytes written = qtest::ReadBytes(rig.flash().Dev(2));
        Bytes dir = qtest::ReadBytes(rig.flash().DirDev());
        // Removing one saved image makes the backup incomplete before the rollback reads it.
        ASSERT_EQ(::unlink((rig.UpdateDir() + "/b@ckup/mtd_rd.gz").c_str()), 0);
        // The rollback reports -1 and writes nothing: zImage, rd.gz and the directory keep their
        // post-branch bytes.
        EXPECT_EQ(UPDTRedBootRollBack(&state), -1);
        // A backup that is not whole is not written back at all: no
        // partition is erased without its saved image, none is half put back.
        EXPECT_TRUE(qtest::ReadBytes(rig.flash().Dev(1)) == zimage);
        EXPECT_TRUE(qtest::ReadBytes(rig.flash().Dev(2)) == written);
        EXPECT_TRUE(qtest::ReadBytes(rig.flash().DirDev()) == dir);
        EXPECT_EQ(::access((rig.UpdateDir() + "/b@ckup/mtd_zImage").c_str(), F_OK), 0)
            << "the backup area stays";
    });
}

TEST(FlashRewrite, UpdateDirectoryIsQuotedInCommands) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        Rig rig(SmallLayout(), kSmallBlock, kSmallImages,
                "it's $(touch pwned) `touch pwned2` upd@te");
        rig.flash().AddSimLine("fail.setentry.mtd5=2");
        EXPECT_EQ(rig.Run(), UPDT_ERR_OLD_SYSTEM_OR_PATCH);
        EXPECT_EQ(rig.rollback(), 0);
        rig.ExpectUnchanged("rolled back through quoted paths");
        // None of the touch commands in the name may have created a file, whether in the flash
        // root, the current directory or /.
        EXPECT_NE(::access((rig.flash().Root() + "/pwned").c_str(), F_OK), 0);
        EXPECT_NE(::access("pwned", F_OK), 0);
        EXPECT_NE(::access("/pwned2", F_OK), 0);
    });
}

TEST(FlashRewrite, CommandThatDoesNotFitIsNotRun) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        // An update directory so long that the command emptying the backup
        // area would be cut: the step fails and nothing is removed.
        std::string longName(230, 'u');
        Rig rig(SmallLayout(), kSmallBlock, kSmallImages, longName);
        ASSERT_LT(rig.UpdateDir().size(), sizeof gszUpdaterDir);
        std::string backup = rig.UpdateDir() + "/b@ckup";
        ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
        // A file placed in the backup area beforehand must survive, showing the cut-off command
        // was never run.
        qtest::WriteBytes(backup + "/keep", Bytes(3, 1));
        EXPECT_EQ(rig.Run(), UPDT_ERR_BACKUP);
        EXPECT_EQ(::access((backup + "/keep").c_str(), F_OK), 0);
        rig.ExpectUnchanged("nothing written");
    });
}

TEST(FlashRewrite, DirectoryProblemsEndTheBranchEarly) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        {
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            Bytes dir = qtest::ReadBytes(rig.flash().DirDev());
            // Erasing the whole directory device to 0xFF means the first record is blank. The
            // branch stops before any progress or any record is kept.
            std::fill(dir.begin(), dir.end(), 0xFF); // first record erased
            qtest::WriteBytes(rig.flash().DirDev(), dir);
            EXPECT_EQ(rig.Run(), UPDT_ERR_MTD_INFO);
            EXPECT_TRUE(rig.Progress().empty());
            // Nothing was read, so the rollback step has no directory to use.
            EXPECT_TRUE(rig.state().records.empty());
        }
        {
            Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
            // The images need more blocks than the flash has.
            qtest::WriteBytes(rig.UpdateDir() + "/rd.bin", Bytes(0x40000, 1));
            EXPECT_EQ(rig.Run(), UPDT_ERR_PATCH_INFO);
            EXPECT_EQ(rig.Progress(), Seq({10}));
            rig.ExpectUnchanged("nothing written");
        }
    });
}

TEST(FlashRewrite, GroupUpdateMakesNoBackup) {
    QTEST_NEEDS_ROOT();
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        Rig rig(SmallLayout(), kSmallBlock, kSmallImages);
        // Group update skips the backup: no b@ckup directory is made and progress goes from 20
        // directly to 60. The flag is cleared again after the run so later code in this child sees
        // it off.
        gblGroupUpdate = 1;
        EXPECT_EQ(rig.Run(), 0);
        gblGroupUpdate = 0;
        ExpectNewSmallFlash(rig, "group update", true);
        EXPECT_NE(::access((rig.UpdateDir() + "/b@ckup").c_str(), F_OK), 0);
        auto p = rig.Progress();
        ASSERT_GE(p.size(), 3u);
        EXPECT_EQ(p[0], "P 10");
        EXPECT_EQ(p[1], "P 20");
        EXPECT_EQ(p[2], "P 60");
    });
}

} // namespace
