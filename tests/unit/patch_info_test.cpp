// The patch table: filling it from the directory and the images, and the
// re-layout that moves erase blocks between partitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "flash_fixture.hpp"
#include "sandbox.hpp"

namespace {

using qtest::Bytes;
using qtest::Flash;

// Every layout in these tests is counted in blocks of this size. In the worked example, RedBoot's
// 0x80000 bytes are 4 blocks and zImage's 0x200000 bytes are 16 blocks.
constexpr std::uint32_t B = 0x20000; // erase block of these layouts

// One row of the patch table, given in a handier order than PATCH_INFO's own. balance is the
// partition's blocks minus the blocks its data needs, rounded up. For rd.gz that is 0x400000/B =
// 32 minus 0x3A0000 rounded up to 29, giving 3.
struct Row {
    const char *name;
    const char *file;
    std::uint32_t start, size;
    std::int32_t balance, delta, need;
    std::uint32_t dataLen;
};

// Reorders each Row into PATCH_INFO's field order (name, file, start, dataLen, size, balance,
// delta, need), with the last field set to 1 on every row.
std::vector<PATCH_INFO> MakeTable(const std::vector<Row> &rows) {
    std::vector<PATCH_INFO> t;
    for (const Row &r : rows)
        t.push_back(
            PATCH_INFO{r.name, r.file, r.start, r.dataLen, r.size, r.balance, r.delta, r.need, 1});
    // A zeroed row ends the table, like the row with a null name that follows the last partition
    // in gPatchInfo.
    t.push_back(PATCH_INFO{});
    return t;
}

// Compares only the first want.size() rows, and not the file names, so an expectation may stop
// early and leave later rows unchecked.
void ExpectRows(const PATCH_INFO *t, const std::vector<Row> &want, const std::string &what) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(what + ": row " + want[i].name);
        EXPECT_STREQ(t[i].szPartName, want[i].name);
        EXPECT_EQ(t[i].ulStart, want[i].start);
        EXPECT_EQ(t[i].ulSize, want[i].size);
        EXPECT_EQ(t[i].iBalance, want[i].balance);
        EXPECT_EQ(t[i].iDeltaBlocks, want[i].delta);
        EXPECT_EQ(t[i].fNeedUpdate, want[i].need);
        EXPECT_EQ(t[i].ulDataLen, want[i].dataLen);
    }
}

// The three movable partitions followed by the three fixed ones.
std::vector<Row> Layout(std::int32_t bootBal, std::int32_t kernelBal, std::int32_t rdBal,
                        std::int32_t vendorBal = 0, std::int32_t kernelNeed = 1,
                        std::int32_t rdNeed = 1) {
    // The rows are contiguous: RedBoot covers blocks 0–3, zImage 4–19 and rd.gz 20–51, with the
    // fixed rows at 52, 53 and 54. That gives 55 blocks, the size of the example flash.
    return {
        {"RedBoot", "RedBoot.msys", 0, 4 * B, bootBal, 0, 0, 0x50000},
        {"zImage", "zImage", 4 * B, 16 * B, kernelBal, 0, kernelNeed, 0x1000},
        {"rd.gz", "rd.bin", 20 * B, 32 * B, rdBal, 0, rdNeed, 0x2000},
        {"vendor", "vendor", 52 * B, B, vendorBal, 0, 0, 0x100},
        {"RedBoot Config", "RedBoot Config", 53 * B, B, 0, 0, 0, 0x100},
        {"FIS Directory", "FIS Directory", 54 * B, B, 0, 0, 0, 0x100},
    };
}

// The match ignores case but must cover the whole name, so "vendor2" is not fixed.
TEST(PatchInfo, FixedPartitions) {
    struct {
        const char *name;
        int fixed;
    } cases[] = {{"vendor", 1},         {"VENDOR", 1},        {"RedBoot Config", 1},
                 {"redboot config", 1}, {"FIS Directory", 1}, {"zImage", 0},
                 {"rd.gz", 0},          {"RedBoot", 0},       {"vendor2", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(UPDTIsFixedPartition(c.name), c.fixed) << c.name;
}

// In the worked example, zImage lacks one block and the donor is rd.gz, whose 3 spare blocks beat
// RedBoot's 1. zImage grows to 0x220000 with delta +1. rd.gz starts one block later at 0x2A0000
// and shrinks to 0x3E0000, so it still ends at 0x680000; its delta is −1 and its balance 2.
// RedBoot keeps its size and stays unmarked.
TEST(PatchInfo, ReLayoutTable) {
    struct Case {
        const char *what;
        std::vector<Row> before;
        int result;
        std::vector<Row> after; // when the re-layout succeeds
    };
    const Case cases[] = {
        {"the worked example: zImage takes a block from rd.gz (3 beats 1)",
         {{"RedBoot", "RedBoot.msys", 0, 0x80000, 1, 0, 0, 0x50000},
          {"zImage", "zImage", 0x80000, 0x200000, -1, 0, 1, 0x220000},
          {"rd.gz", "rd.bin", 0x280000, 0x400000, 3, 0, 1, 0x3A0000},
          {"vendor", "vendor", 0x680000, B, 0, 0, 0, 0x10000},
          {"RedBoot Config", "RedBoot Config", 0x6A0000, B, 0, 0, 0, 0x1000},
          {"FIS Directory", "FIS Directory", 0x6C0000, B, 0, 0, 0, 0x20000}},
         0,
         {{"RedBoot", "RedBoot.msys", 0, 0x80000, 1, 0, 0, 0x50000},
          {"zImage", "zImage", 0x80000, 0x220000, 0, 1, 1, 0x220000},
          {"rd.gz", "rd.bin", 0x2A0000, 0x3E0000, 2, -1, 1, 0x3A0000},
          {"vendor", "vendor", 0x680000, B, 0, 0, 0, 0x10000},
          {"RedBoot Config", "RedBoot Config", 0x6A0000, B, 0, 0, 0, 0x1000},
          {"FIS Directory", "FIS Directory", 0x6C0000, B, 0, 0, 0, 0x20000}}},
        {"a tie goes to row 0, which shrinks; rd.gz behind the pair stays",
         Layout(2, -1, 2, 0, 1, 0),
         0,
         {{"RedBoot", "RedBoot.msys", 0, 3 * B, 1, -1, 1, 0x50000},
          {"zImage", "zImage", 3 * B, 17 * B, 0, 1, 1, 0x1000},
          {"rd.gz", "rd.bin", 20 * B, 32 * B, 2, 0, 0, 0x2000}}},
        {"two missing blocks are taken one at a time, the donor chosen anew",
         Layout(1, -2, 1),
         0,
         {{"RedBoot", "RedBoot.msys", 0, 3 * B, 0, -1, 1, 0x50000},
          {"zImage", "zImage", 3 * B, 18 * B, 0, 2, 1, 0x1000},
          {"rd.gz", "rd.bin", 21 * B, 31 * B, 0, -1, 1, 0x2000},
          {"vendor", "vendor", 52 * B, B, 0, 0, 0, 0x100}}},
        {"a layout that exactly fits",
         Layout(0, -3, 3),
         0,
         {{"RedBoot", "RedBoot.msys", 0, 4 * B, 0, 0, 0, 0x50000},
          {"zImage", "zImage", 4 * B, 19 * B, 0, 3, 1, 0x1000},
          {"rd.gz", "rd.bin", 23 * B, 29 * B, 0, -3, 1, 0x2000}}},
        {"every balance is 0 or more: nothing changes, nothing is marked", Layout(0, 0, 5, 2, 0, 0),
         0, Layout(0, 0, 5, 2, 0, 0)},
        {"a fixed partition that lacks a block gets it from row 0 but keeps its place and size",
         Layout(3, 0, 0, -1),
         0,
         {{"RedBoot", "RedBoot.msys", 0, 3 * B, 2, -1, 1, 0x50000},
          {"zImage", "zImage", 3 * B, 16 * B, 0, 0, 1, 0x1000},
          {"rd.gz", "rd.bin", 19 * B, 32 * B, 0, 0, 1, 0x2000},
          {"vendor", "vendor", 52 * B, B, 0, 1, 0, 0x100},
          {"RedBoot Config", "RedBoot Config", 53 * B, B, 0, 0, 0, 0x100},
          {"FIS Directory", "FIS Directory", 54 * B, B, 0, 0, 0, 0x100}}},
        {"a layout one block short", Layout(0, -4, 3), -1, {}},
        {"only fixed partitions have spare blocks", Layout(0, -1, 0, 5), -1, {}},
        {"a receiving row 0 cannot give to itself", Layout(-1, 0, 0), -1, {}},
    };
    for (const Case &c : cases) {
        // Reset before every case, so each one runs with 0x20000-byte blocks whatever an earlier
        // test left in this global.
        gEraseBlockSize = B;
        std::vector<PATCH_INFO> t = MakeTable(c.before);
        // The count excludes the terminating row. A result of −1 appears when the spare blocks
        // cannot cover the missing ones. In "one block short", the balances 0 − 4 + 3 sum to −1. A
        // result of −1 also appears when the only donors are fixed partitions or the receiver
        // itself.
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(t.data(), static_cast<int>(c.before.size())), c.result)
            << c.what;
        // On success two rules must hold for every row: no balance stays negative, and the deltas
        // sum to 0, since blocks only move between partitions.
        if (c.result == 0) {
            ExpectRows(t.data(), c.after, c.what);
            std::int32_t sum = 0;
            for (std::size_t i = 0; i < c.before.size(); ++i) {
                sum += t[i].iDeltaBlocks;
                EXPECT_GE(t[i].iBalance, 0) << c.what;
            }
            EXPECT_EQ(sum, 0) << c.what;
        }
    }
}

// The update directory with its images, entered for the duration of a test.
struct UpdateDir {
    // The trailing X's are filled in to make a fresh directory name.
    qtest::TempDir dir{"/tmp/upd-test-XXXXXX"};
    char saved[4096];
    // Entering the directory means the images written by Image are the files the init finds under
    // each row's file name.
    UpdateDir() {
        EXPECT_NE(::getcwd(saved, sizeof saved), nullptr);
        EXPECT_EQ(::chdir(dir.path.c_str()), 0);
    }
    // Returns to the saved directory, so later tests do not run inside a removed temporary
    // directory.
    ~UpdateDir() { EXPECT_EQ(::chdir(saved), 0); }
    // Only the size matters to the patch table; the seed merely varies the bytes.
    void Image(const std::string &name, std::size_t size, unsigned seed = 9) {
        qtest::WriteBytes(dir.path + "/" + name, qtest::Pattern(size, seed));
    }
};

// Directory and device map of the example flash; the RedBoot table in force.
struct ExampleFlash {
    // The directory entries are copied from the layout before Install.
    Flash flash{qtest::ExampleLayout()};
    std::vector<FIS_ENTRY> entries = flash.Entries();
    ExampleFlash() {
        // Selecting table set 0 fills gPatchInfo and the device map that the init then relies on.
        UPDTSelectPatchTables(0);
        flash.Install();
    }
};

TEST(PatchInfo, InitFromDirectoryAndImagesThenReLayout) {
    ExampleFlash f;
    UpdateDir upd;
    upd.Image("zImage", 0x220000);
    upd.Image("rd.bin", 0x3A0000);
    ASSERT_EQ(UPDTInitPatchInfo(f.entries.data(), static_cast<int>(f.entries.size())), 0);
    // The init takes the erase block size from the flash, which here is 0x20000.
    EXPECT_EQ(gEraseBlockSize, B);
    // RedBoot.msys is absent: the directory's data length, nothing to write.
    std::vector<Row> init = {
        {"RedBoot", "RedBoot.msys", 0, 0x80000, 1, 0, 0, 0x50000},
        {"zImage", "zImage", 0x80000, 0x200000, -1, 0, 1, 0x220000},
        {"rd.gz", "rd.bin", 0x280000, 0x400000, 3, 0, 1, 0x3A0000},
        {"vendor", "vendor", 0x680000, B, 0, 0, 0, 0x10000},
        {"RedBoot Config", "RedBoot Config", 0x6A0000, B, 0, 0, 0, 0x1000},
        {"FIS Directory", "FIS Directory", 0x6C0000, B, 0, 0, 0, 0x20000},
    };
    ExpectRows(gPatchInfo, init, "after init");
    // The seventh row is the terminator.
    EXPECT_EQ(gPatchInfo[6].szPartName, nullptr);

    // Re-laying out the table built from real images reproduces the worked example in
    // ReLayoutTable.
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount), 0);
    EXPECT_EQ(gPatchInfo[1].ulStart, 0x80000u);
    EXPECT_EQ(gPatchInfo[1].ulSize, 0x220000u);
    EXPECT_EQ(gPatchInfo[2].ulStart, 0x2A0000u);
    EXPECT_EQ(gPatchInfo[2].ulSize, 0x3E0000u);
    EXPECT_EQ(gPatchInfo[2].ulStart + gPatchInfo[2].ulSize, 0x680000u) << "rd.gz ends in place";
    // RedBoot gives nothing here and has no image, so it is still not marked for writing.
    EXPECT_EQ(gPatchInfo[0].fNeedUpdate, 0);
}

// Blocks needed are rounded up. 16B fills the partition's 16 blocks exactly, so the balance is 0.
// 16B+1 needs 17 blocks, so the balance is −1. 15B+1 still needs 16 blocks, and 1 byte needs 1
// block, leaving 15.
TEST(PatchInfo, BlocksNeededRoundUp) {
    struct {
        std::size_t kernel;
        std::int32_t balance;
    } cases[] = {{16 * B, 0}, {16 * B + 1, -1}, {15 * B + 1, 0}, {1, 15}};
    for (const auto &c : cases) {
        ExampleFlash f;
        UpdateDir upd;
        upd.Image("zImage", c.kernel);
        ASSERT_EQ(UPDTInitPatchInfo(f.entries.data(), static_cast<int>(f.entries.size())), 0);
        EXPECT_EQ(gPatchInfo[1].iBalance, c.balance) << c.kernel;
        EXPECT_EQ(gPatchInfo[1].ulDataLen, c.kernel);
        EXPECT_EQ(gPatchInfo[1].fNeedUpdate, 1);
        // rd.bin is absent: its row keeps the directory's values.
        EXPECT_EQ(gPatchInfo[2].ulDataLen, 0x380000u);
        EXPECT_EQ(gPatchInfo[2].iBalance, 32 - 28);
        EXPECT_EQ(gPatchInfo[2].fNeedUpdate, 0);
    }
}

TEST(PatchInfo, ImagesMustFitTheFlash) {
    // The example flash spans 0x6E0000 bytes: 55 blocks. Only written rows
    // count towards the total.
    struct {
        std::size_t kernel, ramdisk;
        int result;
    } cases[] = {{17 * B, 38 * B, 0}, {17 * B, 38 * B + 1, -1}, {55 * B, 0, 0}};
    for (const auto &c : cases) {
        ExampleFlash f;
        UpdateDir upd;
        upd.Image("zImage", c.kernel);
        if (c.ramdisk > 0)
            upd.Image("rd.bin", c.ramdisk);
        EXPECT_EQ(UPDTInitPatchInfo(f.entries.data(), static_cast<int>(f.entries.size())), c.result)
            << c.kernel << "+" << c.ramdisk;
    }
}

TEST(PatchInfo, InitFailures) {
    ExampleFlash f;
    UpdateDir upd;
    // A null directory or a zero count is refused before anything is read.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(f.entries.data(), 0), -1);

    // No "FIS Directory" record: the flash size cannot be known.
    std::vector<FIS_ENTRY> noDir(f.entries.begin(), f.entries.end() - 1);
    // Dropping the last entry removes the "FIS Directory" record, the one the flash size comes
    // from.
    EXPECT_EQ(UPDTInitPatchInfo(noDir.data(), static_cast<int>(noDir.size())), -1);

    // A partition of the table that the directory does not have.
    std::vector<FIS_ENTRY> noVendor = f.entries;
    // Index 3 is "vendor", which the table expects to find in the directory.
    noVendor.erase(noVendor.begin() + 3);
    EXPECT_EQ(UPDTInitPatchInfo(noVendor.data(), static_cast<int>(noVendor.size())), -1);

    // The directory's device is unknown before the map is filled.
    for (auto &row : gPartDevMap)
        row = PART_DEV_MAP{nullptr, nullptr};
    EXPECT_EQ(UPDTInitPatchInfo(f.entries.data(), static_cast<int>(f.entries.size())), -1);
}

// The failures are told in the system log with the figures that explain them.
TEST(PatchInfo, InitFailuresAreLogged) {
    // Runs in a child process with the system log, temporary files and devices it asks for, so
    // each message can be searched for after the call.
    qtest::RunInChild({.syslog = true, .tmp = true, .dev = true}, [] {
        ExampleFlash f;
        UpdateDir upd;
        upd.Image("zImage", 17 * B);
        upd.Image("rd.bin", 38 * B + 1);
        qtest::SyslogMark log;
        EXPECT_EQ(UPDTInitPatchInfo(f.entries.data(), static_cast<int>(f.entries.size())), -1);
        // 56 is the 17 kernel blocks plus the 39 ramdisk blocks.
        EXPECT_TRUE(log.Contains("the binary size exceeds flash size limit(total = 56)"));

        std::vector<FIS_ENTRY> noDir(f.entries.begin(), f.entries.end() - 1);
        qtest::SyslogMark dirLog;
        EXPECT_EQ(UPDTInitPatchInfo(noDir.data(), static_cast<int>(noDir.size())), -1);
        // Without the directory record, the addresses and size used to work out the flash all read
        // as 0.
        EXPECT_TRUE(dirLog.Contains("ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0"));
        // The message appears once per failing call, so it is counted rather than only found.
        EXPECT_EQ(dirLog.Count("flashsize == 0"), 1u);

        std::vector<FIS_ENTRY> noVendor = f.entries;
        noVendor.erase(noVendor.begin() + 3);
        qtest::SyslogMark idxLog;
        EXPECT_EQ(UPDTInitPatchInfo(noVendor.data(), static_cast<int>(noVendor.size())), -1);
        EXPECT_TRUE(idxLog.Contains("get idx of partition 3 [vendor] fail"));
    });
}

TEST(FlashDeviceMap, LookupByName) {
    for (auto &row : gPartDevMap)
        row = PART_DEV_MAP{nullptr, nullptr};
    // After the map is cleared, every lookup fails, even for a known name.
    EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr) << "empty map until prepared";
    UPDTSelectPatchTables(0);
    // Lookups ignore case, so "redboot config" finds the "RedBoot Config" device.
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("FIS Directory"), "/dev/mtd5");
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    // Selecting the tables also records the directory's device, the same one "FIS Directory" maps
    // to.
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    EXPECT_EQ(gPatchInfoCount, 6);
    EXPECT_STREQ(gPatchInfo[2].szFileName, "rd.bin");
    // Names missing from the map and null both give null.
    EXPECT_EQ(SzUPDTGetDeviceByName("u-boot"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
}

TEST(FlashDeviceMap, DirectoryIndexByName) {
    std::vector<FIS_ENTRY> e = {
        qtest::MakeEntry("RedBoot", 0, B, 1), qtest::MakeEntry("zImage", B, B, 1),
        qtest::MakeEntry("zimage", 2 * B, B, 1),
        qtest::MakeEntry("ABCDEFGHIJKLMNOP", 3 * B, B, 1), // fills all 16 bytes
    };
    // "zImage" and "zimage" both match when case is ignored; the lower index, 1, wins.
    EXPECT_EQ(GetIdxByName("ZIMAGE", e.data(), 4), 1) << "first match, case ignored";
    // A name that fills the whole 16-byte field, with no terminator, still matches its full
    // 16-character query.
    EXPECT_EQ(GetIdxByName("abcdefghijklmnop", e.data(), 4), 3);
    // One character more than the field holds never matches.
    EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOPQ", e.data(), 4), -1);
    EXPECT_EQ(GetIdxByName("zImage", e.data(), 0), -1);
    // The count bounds the search: with 1, only index 0, "RedBoot", is looked at.
    EXPECT_EQ(GetIdxByName("zImage", e.data(), 1), -1);
    EXPECT_EQ(GetIdxByName(nullptr, e.data(), 4), -1);
}

} // namespace
