// The MTD access functions against the flash stand-in, and the stand-in's
// own behaviour (NOR semantics, moving windows, fault injection).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/mtd_sim.h"
#include "flash_fixture.hpp"
#include "qlibc/cxx.hpp"
#include "quor/mtd.h"

namespace {

using qtest::Bytes;
using qtest::Flash;
using qtest::Part;

constexpr std::uint32_t KiB = 1024, MiB = 1024 * 1024;

// One device of 1 MiB with 64 KiB erase blocks, plus a trace of operations.
struct OneDevice {
    // Window "zImage" covers flash 0x100000 up to 0x200000, where the 64 KiB "FIS Directory"
    // window begins, so the two sit side by side on one flash. The last argument is the erase size
    // shared by both windows.
    Flash flash{{{"zImage", 0x100000, MiB, 0}, {"FIS Directory", 0x200000, 0x10000, 0}}, 0x10000};
    // Dev(0) is the window the trace calls mtd0, and Dev(1) is mtd1.
    std::string dev = flash.Dev(0);
    std::string trace = flash.Dir() + "/trace";
    OneDevice() {
        // Each fixture restarts the per-operation counts, so trace lines and injected faults count
        // from 1 again, even when a test builds several fixtures in a loop.
        quor::mtdsim::ResetCounters();
        flash.AddSimLine("trace=trace");
    }
    std::string Trace() const {
        Bytes b = qtest::ReadBytes(trace);
        return std::string(b.begin(), b.end());
    }
};

// Positions a write-only descriptor at off and hands it to QUORMTDWrite. Returns -1 if open or
// seek fails, otherwise the write's own result: the byte count, a short count, or -1 with errno
// set.
ssize_t WriteAt(const std::string &dev, std::uint64_t off, const Bytes &data) {
    qlibc::unique_fd fd(::open(dev.c_str(), O_WRONLY));
    if (!fd || ::lseek(fd.get(), static_cast<off_t>(off), SEEK_SET) < 0)
        return -1;
    return QUORMTDWrite(fd.get(), dev.c_str(), data.data(), data.size());
}

TEST(MtdDeviceInfo, FillsGeometryAndClearsTheWholeBuffer) {
    OneDevice d;
    unsigned char buf[64];
    std::memset(buf, 0xAA, sizeof buf);
    // The buffer is prefilled with 0xAA, so both an untouched buffer and a zeroed tail can be
    // seen.
    auto *info = reinterpret_cast<mtd_info_user *>(buf);
    // A 31-byte buffer is refused with -1 before anything is written into it.
    EXPECT_EQ(QUORMTDGetDeviceInfo(d.dev.c_str(), info, 31), -1);
    for (unsigned char c : buf)
        ASSERT_EQ(c, 0xAA) << "a too-small buffer must stay untouched";

    ASSERT_EQ(QUORMTDGetDeviceInfo(d.dev.c_str(), info, sizeof buf), 0);
    EXPECT_EQ(info->size, MiB);
    EXPECT_EQ(info->erasesize, 0x10000u);
    EXPECT_EQ(info->type, MTD_NORFLASH);
    // Every byte after the structure, up to the full 64 given, must come back zero, so the
    // function clears the whole length it is given and not just the structure.
    for (std::size_t i = sizeof(mtd_info_user); i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0) << "byte " << i;

    // A per-device erase size wins over the common one.
    d.flash.AddSimLine("mtd0.erasesize=0x20000");
    // The new per-device line takes effect on the next call with no reopening. Only mtd0 gets
    // 0x20000, and mtd1 still reports the common 0x10000.
    ASSERT_EQ(QUORMTDGetDeviceInfo(d.dev.c_str(), info, sizeof(mtd_info_user)), 0);
    EXPECT_EQ(info->erasesize, 0x20000u);
    ASSERT_EQ(QUORMTDGetDeviceInfo(d.flash.Dev(1).c_str(), info, sizeof(mtd_info_user)), 0);
    EXPECT_EQ(info->erasesize, 0x10000u);

    // A null name and a path that does not exist both fail.
    EXPECT_EQ(QUORMTDGetDeviceInfo(nullptr, info, 32), -1);
    EXPECT_EQ(QUORMTDGetDeviceInfo((d.flash.Dir() + "/missing").c_str(), info, 32), -1);
}

TEST(MtdStandIn, RegularFileWithoutStateFileIsNotEmulated) {
    // On an appliance a stray regular file in place of a device must fail, not
    // "succeed" against a file.
    qtest::TempDir dir;
    std::string dev = dir.path + "/mtd1";
    qtest::WriteBytes(dev, Bytes(0x20000, 0x11));
    mtd_info_user info;
    EXPECT_EQ(QUORMTDGetDeviceInfo(dev.c_str(), &info, sizeof info), -1);
    EXPECT_EQ(QUORMTDErasePartition(dev.c_str()), -1);
    EXPECT_EQ(QUORMTDUnlock(dev.c_str()), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize(dev.c_str(), 0, 0x20000), -1);
    // None of the refused calls changed a byte of the file.
    EXPECT_EQ(qtest::ReadBytes(dev), Bytes(0x20000, 0x11));
}

TEST(MtdErase, RangesInsideTheDeviceOnly) {
    struct Case {
        std::uint32_t start, length;
        int result;
    } cases[] = {
        {0, MiB, 0},
        {512 * KiB, 512 * KiB, 0},
        {64 * KiB, 64 * KiB, 0},
        {MiB, 64 * KiB, -1},        // starts at the end
        {768 * KiB, 512 * KiB, -1}, // runs past the end
        {0, 2 * MiB, -1},           // longer than the device
        {0, 0, -1},                 // empty
        {32 * KiB, 64 * KiB, -1},   // not on erase-block boundaries (refused by the flash)
        {0, 48 * KiB, -1},
    };
    // A fresh device for each case, so an earlier case's erase cannot mask the next one.
    for (const Case &c : cases) {
        OneDevice d;
        Bytes before = qtest::ReadBytes(d.dev);
        EXPECT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), c.start, c.length), c.result)
            << std::hex << c.start << "+" << c.length;
        Bytes after = qtest::ReadBytes(d.dev);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            // The end is computed in 64 bits so the expected range cannot wrap. For {512 KiB, 512
            // KiB}, offsets 0x80000 to 0xFFFFF must read 0xFF and all others must keep their old
            // bytes.
            bool erased = c.result == 0 && i >= c.start && i < std::uint64_t{c.start} + c.length;
            ASSERT_EQ(after[i], erased ? 0xFF : before[i]) << "offset " << i;
        }
    }
    // A length of 0 is refused before the device is even opened.
    EXPECT_EQ(QUORMTDErasePartitionRange("/nonexistent/mtd9", 0, 0), -1);
    // A null device name is refused too.
    EXPECT_EQ(QUORMTDErasePartitionRange(nullptr, 0, 64 * KiB), -1);
}

TEST(MtdErase, RangeCheckDoesNotWrapAround) {
    // A device just under 4 GiB (a sparse file): start + length wraps in 32
    // bits to a value inside the device, yet the range is far outside it.
    OneDevice d;
    // Grows the device file to 0xFFFF0000 bytes without writing data.
    ASSERT_EQ(::truncate(d.dev.c_str(), 0xFFFF0000), 0);
    // 0xFFFE0000 + 0xFFFE0000 is 0x1FFFC0000, which truncated to 32 bits is 0xFFFC0000, below the
    // device size. A check done in 32 bits would let this range through.
    EXPECT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0xFFFE0000u, 0xFFFE0000u), -1);
    // Refusal must come before any erase request; an "erase" line in the trace would mean the
    // range reached the flash.
    EXPECT_EQ(d.Trace().find("erase"), std::string::npos) << "no erase may be issued";
}

TEST(MtdErase, WholeDeviceAndLockModes) {
    OneDevice d;
    ASSERT_EQ(QUORMTDErasePartition(d.dev.c_str()), 0);
    // Erasing the whole device leaves all 1 MiB at 0xFF.
    EXPECT_EQ(qtest::ReadBytes(d.dev), Bytes(MiB, 0xFF));
    EXPECT_EQ(QUORMTDILock(d.dev.c_str(), 1), 0);
    EXPECT_EQ(QUORMTDILock(d.dev.c_str(), 2), 0);
    EXPECT_EQ(QUORMTDUnlock(d.dev.c_str()), 0);
    // Each call first issues an info request, which is counted 1 to 4 on mtd0, then its own
    // operation, counted per operation name. Going by the trace, ILock mode 1 locks, mode 2
    // unlocks, and QUORMTDUnlock is the second unlock.
    EXPECT_EQ(d.Trace(), "info mtd0 1\nerase mtd0 1\n"
                         "info mtd0 2\nlock mtd0 1\n"
                         "info mtd0 3\nunlock mtd0 1\n"
                         "info mtd0 4\nunlock mtd0 2\n");
}

TEST(MtdStandIn, WritesOnlyClearBits) {
    OneDevice d;
    // The first block is erased so the bytes written next start from 0xFF.
    ASSERT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0, 64 * KiB), 0);
    Bytes image = qtest::Pattern(1000, 7);
    ASSERT_EQ(WriteAt(d.dev, 0, image), 1000);
    // Written again without an erase: bits that are 0 stay 0.
    Bytes second(1000, 0x0F);
    ASSERT_EQ(WriteAt(d.dev, 0, second), 1000);
    Bytes now = qtest::ReadBytes(d.dev);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(now[i], image[i] & 0x0F) << i;
    // Byte 1000 was never written, so it is still in its erased state.
    EXPECT_EQ(now[1000], 0xFF);
    // Writing past the end of the device: short write, then no space.
    EXPECT_EQ(WriteAt(d.dev, MiB - 10, Bytes(100, 0)), 10);
    // A write that starts exactly at the end has no room at all and fails with ENOSPC.
    EXPECT_EQ(WriteAt(d.dev, MiB, Bytes(100, 0)), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(MtdStandIn, MovingAWindowKeepsBytesByFlashAddress) {
    struct Case {
        std::uint32_t offset, size;
    } cases[] = {
        {0x100000, 0x120000}, // grows at the end
        {0x100000, 0x0E0000}, // shrinks
        {0x120000, 0x0E0000}, // start moves up, end stays
        {0x0E0000, 0x120000}, // start moves down, end stays
        {0x400000, 0x020000}, // moves away completely
    };
    for (const Case &c : cases) {
        OneDevice d;
        Bytes before = qtest::ReadBytes(d.dev);
        // The directory's window (0x200000, 64 KiB) shares the flash: a
        // window grown over it shows its bytes.
        Bytes neighbour = qtest::ReadBytes(d.flash.Dev(1));
        // The arguments are the window's new flash address and its new size.
        ASSERT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), c.offset, c.size), 0);
        Bytes after = qtest::ReadBytes(d.dev);
        ASSERT_EQ(after.size(), c.size);
        for (std::uint64_t i = 0; i < c.size; ++i) {
            std::uint64_t addr = c.offset + i;
            // kept is the old window, 0x100000 to 0x1FFFFF, and shared is the directory, 0x200000
            // to 0x20FFFF. Other flash reads 0x00. For {0x100000, 0x120000}, bytes 0 to 0xFFFFF
            // are the old ones, 0x100000 to 0x10FFFF are the directory's, and the last 64 KiB are
            // zero.
            bool kept = addr >= 0x100000 && addr < 0x100000 + MiB;
            bool shared = addr >= 0x200000 && addr < 0x210000;
            ASSERT_EQ(after[i], kept     ? before[addr - 0x100000]
                                : shared ? neighbour[addr - 0x200000]
                                         : 0x00)
                << std::hex << c.offset << "/" << c.size << " at " << i;
        }
        mtd_info_user info;
        ASSERT_EQ(QUORMTDGetDeviceInfo(d.dev.c_str(), &info, sizeof info), 0);
        // The reported size follows the new window.
        EXPECT_EQ(info.size, c.size);
        // The new start is remembered for the next move.
        Bytes again = qtest::ReadBytes(d.dev);
        ASSERT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), c.offset, c.size), 0);
        EXPECT_EQ(qtest::ReadBytes(d.dev), again);
    }
    OneDevice d;
    // Refused in turn: a start that is not on a 64 KiB block boundary, a size that is not a whole
    // number of blocks, a zero size, and a window whose end, 0xFFFF0000 + 0x20000, passes 32 bits.
    EXPECT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), 0x100800, MiB), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), 0x100000, 0x18000), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), 0x100000, 0), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), 0xFFFF0000u, 0x20000), -1);
    // After the refusals the window still has its original size.
    EXPECT_EQ(qtest::ReadBytes(d.dev).size(), MiB);
}

TEST(MtdStandIn, EntryRewriteChangesOnlyThatRecord) {
    // In this layout "rd.gz" is the third record (index 2), as the expected bytes below assume.
    Flash flash(qtest::ExampleLayout());
    Bytes before = qtest::ReadBytes(flash.DirDev());
    FIS_ENTRY_UPDATE upd{};
    std::strcpy(upd.name, "rd.gz");
    upd.flash_base = 0x2A0000;
    upd.size = 0x3E0000;
    upd.data_length = 0x3A0000;
    ASSERT_EQ(QUORMTDModifyFISEntry(flash.DirDev().c_str(), &upd), 0);
    Bytes after = qtest::ReadBytes(flash.DirDev());
    FIS_ENTRY expect = qtest::MakeEntry("rd.gz", 0x2A0000, 0x3E0000, 0x3A0000);
    Bytes want = before;
    // The expected directory is the old one with only record 2 replaced by a freshly built entry.
    std::memcpy(&want[2 * sizeof(FIS_ENTRY)], &expect, sizeof expect);
    EXPECT_EQ(after, want);

    std::strcpy(upd.name, "nosuch");
    // An unknown name and a null update both fail, and neither changes the directory.
    EXPECT_EQ(QUORMTDModifyFISEntry(flash.DirDev().c_str(), &upd), -1);
    EXPECT_EQ(QUORMTDModifyFISEntry(flash.DirDev().c_str(), nullptr), -1);
    EXPECT_EQ(qtest::ReadBytes(flash.DirDev()), want);
}

// The directory holds its numbers in the processor's byte order, as the boot
// loader and the kernel of the appliance (big-endian) write them: the bytes
// on flash are checked one by one, so a swap anywhere between the request
// and the file shows on either processor.
TEST(MtdStandIn, DirectoryNumbersAreInTheProcessorsByteOrder) {
    const bool blBig = std::endian::native == std::endian::big;
    // Takes bytes listed most significant first and reverses them on a little-endian host, giving
    // the order the host stores a 32-bit number in memory.
    auto inOrder = [blBig](Bytes big) {
        if (!blBig)
            std::reverse(big.begin(), big.end());
        return big;
    };
    Flash flash(qtest::ExampleLayout());
    FIS_ENTRY_UPDATE upd{};
    std::strcpy(upd.name, "rd.gz");
    upd.flash_base = 0x002A0000;
    upd.size = 0x003E0000;
    upd.data_length = 0x0003A001;
    ASSERT_EQ(QUORMTDModifyFISEntry(flash.DirDev().c_str(), &upd), 0);
    Bytes raw = qtest::ReadBytes(flash.DirDev());
    ASSERT_GE(raw.size(), 3 * sizeof(FIS_ENTRY));
    // Four raw bytes at offset off inside record 2. The test expects flash_base at 16, size at 24
    // and data_length at 32.
    auto field = [&](std::size_t off) {
        auto at = raw.begin() + static_cast<std::ptrdiff_t>(2 * sizeof(FIS_ENTRY) + off);
        return Bytes(at, at + 4);
    };
    EXPECT_EQ(field(16), inOrder({0x00, 0x2A, 0x00, 0x00}));
    EXPECT_EQ(field(24), inOrder({0x00, 0x3E, 0x00, 0x00}));
    // The bytes of 0x0003A001 all differ, so any reordering of them fails the check.
    EXPECT_EQ(field(32), inOrder({0x00, 0x03, 0xA0, 0x01}));

    // And read back from raw bytes written in that order: the most
    // significant byte of flash_base set on flash.
    raw[2 * sizeof(FIS_ENTRY) + (blBig ? 16 : 19)] = 0x01;
    qtest::WriteBytes(flash.DirDev(), raw);
    std::vector<FIS_ENTRY> entries(8);
    int cbUsed = 0;
    // Room for eight records. Only the third record is checked.
    int n = QUORMTDGetPartitionInfo(flash.DirDev().c_str(), entries.data(),
                                    static_cast<int>(entries.size() * sizeof(FIS_ENTRY)), &cbUsed);
    ASSERT_GE(n, 3);
    EXPECT_STREQ(entries[2].name, "rd.gz");
    EXPECT_EQ(entries[2].flash_base, 0x012A0000u);
    EXPECT_EQ(entries[2].data_length, 0x0003A001u);
}

TEST(MtdStandIn, InjectedFaultsHitTheCountedOperation) {
    OneDevice d;
    // Each "fail.<op>.<dev>=N" line makes the Nth such operation on that device fail, and "flip"
    // makes the third read return altered bytes. Counts are kept per operation and per device.
    d.flash.AddSimLine("fail.erase.mtd0=2");
    d.flash.AddSimLine("fail.read.mtd0=2");
    d.flash.AddSimLine("flip.read.mtd0=3");
    d.flash.AddSimLine("fail.setsize.mtd0=1");
    d.flash.AddSimLine("fail.unlock.mtd0=1");
    d.flash.AddSimLine("fail.info.mtd1=1");
    d.flash.AddSimLine("fail.write.mtd0=1");
    d.flash.AddSimLine("fail.setentry.mtd1=1");
    // Erases 1 and 3 succeed and erase 2 fails. Their info requests go to mtd0, so they do not use
    // up mtd1's info count.
    EXPECT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0, 64 * KiB), 0);
    EXPECT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0, 64 * KiB), -1);
    EXPECT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0, 64 * KiB), 0);
    EXPECT_EQ(QUORMTDModifyPartitionSize(d.dev.c_str(), 0x100000, MiB), -1);
    EXPECT_EQ(QUORMTDUnlock(d.dev.c_str()), -1);
    EXPECT_EQ(QUORMTDUnlock(d.dev.c_str()), 0);
    mtd_info_user info;
    // The first info request on mtd1 fails, even though mtd0 has already had several.
    EXPECT_EQ(QUORMTDGetDeviceInfo(d.flash.Dev(1).c_str(), &info, sizeof info), -1);
    EXPECT_EQ(QUORMTDGetDeviceInfo(d.flash.Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(WriteAt(d.dev, 0, Bytes(16, 0)), -1);
    // This write puts 16 zero bytes at offset 0, which the reads below see.
    EXPECT_EQ(WriteAt(d.dev, 0, Bytes(16, 0)), 16);
    FIS_ENTRY_UPDATE upd{};
    std::strcpy(upd.name, "zImage");
    EXPECT_EQ(QUORMTDModifyFISEntry(d.flash.Dev(1).c_str(), &upd), -1);
    EXPECT_EQ(QUORMTDModifyFISEntry(d.flash.Dev(1).c_str(), &upd), 0);

    qlibc::unique_fd fd(::open(d.dev.c_str(), O_RDONLY));
    unsigned char buf[4];
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);
    EXPECT_EQ(buf[0], 0x00);
    // The second read fails with EIO, as injected.
    EXPECT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);
    // Going by the checks, the flip changes only the first byte: it reads 0xFF while the second
    // byte is still 0x00.
    EXPECT_EQ(buf[0], 0xFF ^ 0x00) << "third read of the zeroed block comes back inverted";
    EXPECT_EQ(buf[1], 0x00);
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);
    // Reads after the third are normal again.
    EXPECT_EQ(buf[0], 0x00);
}

// The step times a benchmark reads: a line where a run of erases, writes or
// reads begins (other operations between them begin nothing), with a clock
// that does not go back.
TEST(MtdStandIn, StepsFileMarksWhereEachRunOfOperationsBegins) {
    OneDevice d;
    d.flash.AddSimLine("steps=steps");
    // Of the two back-to-back erases, only the first begins a run.
    ASSERT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 0, 64 * KiB), 0);
    ASSERT_EQ(QUORMTDErasePartitionRange(d.dev.c_str(), 64 * KiB, 64 * KiB), 0);
    ASSERT_EQ(WriteAt(d.dev, 0, Bytes(16, 0)), 16);
    ASSERT_EQ(WriteAt(d.dev, 16, Bytes(16, 0)), 16);
    qlibc::unique_fd fd(::open(d.dev.c_str(), O_RDONLY));
    unsigned char buf[4];
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);
    mtd_info_user info;
    // This info request, and the info requests made inside the other calls, begin nothing in the
    // steps file.
    ASSERT_EQ(QUORMTDGetDeviceInfo(d.flash.Dev(1).c_str(), &info, sizeof info), 0);
    qlibc::unique_fd fd1(::open(d.flash.Dev(1).c_str(), O_RDONLY));
    ASSERT_EQ(QUORMTDRead(fd1.get(), d.flash.Dev(1).c_str(), buf, 4), 4);
    // A read of mtd1 came between, so this third read of mtd0 begins a new run and is listed with
    // its count, 3.
    ASSERT_EQ(QUORMTDRead(fd.get(), d.dev.c_str(), buf, 4), 4);

    Bytes b = qtest::ReadBytes(d.flash.Dir() + "/steps");
    std::vector<std::string> ops;
    double last = 0;
    std::size_t at = 0;
    const std::string text(b.begin(), b.end());
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        char op[16], dev[16];
        unsigned long long k = 0;
        double t = 0;
        // Each line holds the operation, the device, the operation's count on that device, and a
        // time.
        ASSERT_EQ(
            std::sscanf(text.substr(at, end - at).c_str(), "%15s %15s %llu %lf", op, dev, &k, &t),
            4)
            << text;
        // The clock may stand still between lines but never goes back.
        EXPECT_GE(t, last);
        last = t;
        ops.push_back(std::string(op) + " " + dev + " " + std::to_string(k));
        at = end + 1;
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"erase mtd0 1", "write mtd0 1", "read mtd0 1",
                                             "read mtd1 1", "read mtd0 3"}));
}

// ---- flash image directory ------------------------------------------------

struct DirCase {
    // Label printed when a case fails.
    const char *what;
    int nRecords;      // records written before the end marker
    bool endMarker;    // an erased record follows them
    int extraAfterEnd; // records after the end marker (not part of the directory)
};

// Builds a plain file of raw records. Record i is "part<i>" at 0x20000 × i, with size 0x20000 and
// data_length 0x100. It can be followed by an all-0xFF record and by records that must not be
// read.
std::string MakeDirDevice(const qtest::TempDir &dir, const DirCase &c) {
    Bytes data;
    auto add = [&](const FIS_ENTRY &e) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&e);
        data.insert(data.end(), p, p + sizeof e);
    };
    for (int i = 0; i < c.nRecords; ++i)
        add(qtest::MakeEntry("part" + std::to_string(i), 0x20000u * i, 0x20000, 0x100));
    if (c.endMarker) {
        FIS_ENTRY erased;
        std::memset(&erased, 0xFF, sizeof erased);
        add(erased);
    }
    for (int i = 0; i < c.extraAfterEnd; ++i)
        add(qtest::MakeEntry("late" + std::to_string(i), 0, 0x20000, 0));
    std::string dev = dir.path + "/mtd5";
    qtest::WriteBytes(dev, data);
    return dev;
}

TEST(MtdDirectory, CountModeAndCopyMode) {
    const DirCase cases[] = {
        {"empty directory", 0, true, 0},
        {"six records", 6, true, 0},
        {"records after an erased record are not read", 2, true, 3},
    };
    for (const DirCase &c : cases) {
        qtest::TempDir dir;
        std::string dev = MakeDirDevice(dir, c);
        int cbUsed = -7;
        // Count mode, with a null buffer and size 0, returns the number of records before the end
        // marker and sets cbUsed to 256 bytes per record. cbUsed starts at -7 so that an untouched
        // value shows.
        EXPECT_EQ(QUORMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &cbUsed), c.nRecords) << c.what;
        EXPECT_EQ(cbUsed, c.nRecords * 256) << c.what;
        if (c.nRecords == 0) {
            FIS_ENTRY one;
            // On an empty directory, a real buffer with a size of 0 is refused.
            EXPECT_EQ(QUORMTDGetPartitionInfo(dev.c_str(), &one, 0, &cbUsed), -1) << c.what;
            continue;
        }
        std::vector<FIS_ENTRY> buf(c.nRecords);
        cbUsed = 0;
        // Copy mode, with exactly enough room, returns the same count and fills the records in
        // order.
        ASSERT_EQ(QUORMTDGetPartitionInfo(dev.c_str(), buf.data(), c.nRecords * 256, &cbUsed),
                  c.nRecords)
            << c.what;
        EXPECT_EQ(cbUsed, c.nRecords * 256);
        for (int i = 0; i < c.nRecords; ++i) {
            EXPECT_STREQ(buf[i].name, ("part" + std::to_string(i)).c_str());
            EXPECT_EQ(buf[i].flash_base, 0x20000u * i);
            EXPECT_EQ(buf[i].data_length, 0x100u);
        }
    }
}

TEST(MtdDirectory, BufferOneByteShortKeepsTheRecordsCopiedBefore) {
    qtest::TempDir dir;
    std::string dev = MakeDirDevice(dir, {"six", 6, true, 0});
    std::vector<FIS_ENTRY> buf(6);
    std::memset(buf.data(), 0xEE, buf.size() * sizeof(FIS_ENTRY));
    int cbUsed = 0;
    // 1535 is 6 × 256 − 1: five records fit in 1280 bytes and the sixth does not. The call fails
    // but leaves the first five copied. The 0xEE fill shows that the sixth was never written.
    EXPECT_EQ(QUORMTDGetPartitionInfo(dev.c_str(), buf.data(), 1535, &cbUsed), -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(buf[i].name, ("part" + std::to_string(i)).c_str());
    EXPECT_EQ(static_cast<unsigned char>(buf[5].name[0]), 0xEE) << "the sixth is not copied";
}

TEST(MtdDirectory, Failures) {
    qtest::TempDir dir;
    std::string noEnd = MakeDirDevice(dir, {"no end marker", 3, false, 0});
    int cbUsed = 0;
    FIS_ENTRY buf[4];
    // Three records that run into the end of the file with no erased record after them fail in
    // both modes.
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), nullptr, 0, &cbUsed), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), buf, sizeof buf, &cbUsed), -1);
    // A record cut short by the end of the device.
    ASSERT_EQ(::truncate(noEnd.c_str(), 256 * 2 + 100), 0);
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), nullptr, 0, &cbUsed), -1);
    // Parameter combinations.
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), nullptr, 256, &cbUsed), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), buf, -1, &cbUsed), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo(noEnd.c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo(nullptr, nullptr, 0, &cbUsed), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo((dir.path + "/missing").c_str(), nullptr, 0, &cbUsed), -1);
}

} // namespace
