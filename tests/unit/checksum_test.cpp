// Checksum files: sampling, the cksum comparison and the list of
// recover-patch files (verification of a whole directory, which runs the
// cksum stand-in, is in checksum_verify_test.cpp).
//
// Whatever uses the fixed path /tmp/cksum.tmp runs in a sandboxed child
// chrooted into a temporary root.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "quor/checksum.h"
#include "sandbox.hpp"
#include "temp_files.hpp"
#include "texts.hpp"

namespace {

using qtest::Hex;
using qtest::Isolated;

// A temporary directory on the host's /tmp for tests without fixed paths.
using qtest::TempDir;

struct Sample {
    int rc, offset, sum, size;
    bool operator==(const Sample &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Sample &s) {
    return os << "{rc " << Hex(s.rc) << ", offset " << s.offset << ", sum " << s.sum << ", size "
              << s.size << "}";
}

// Calls QUORFileSampleSumGet; outputs that were not written stay -77.
Sample Take(const std::string &path, int requested) {
    // Offset is an in/out argument. It carries the requested value into the call, and the call
    // replaces it with the offset it actually sampled. The value -77 marks sum and size as never
    // written.
    Sample s{0, requested, -77, -77};
    s.rc = QUORFileSampleSumGet(path.c_str(), &s.offset, &s.sum, &s.size);
    // If a failed call left the offset as it was requested, the offset is also set to -77. That
    // lets the expected tables write every failure as rc followed by three -77 values.
    if (s.rc != 0 && s.offset == requested)
        s.offset = -77;
    return s;
}

// The requested value is the sampled offset plus the file size. For example, "ten" with 19 gives
// 19 - 10 = 9; since 9 + 3 is not below 10, the offset moves back to 5 and the sum is 15 + 16 + 17
// + 18 = 66.
TEST(FileSampleSum, SmallFileAndMovedOffsets) {
    TempDir d;
    ASSERT_TRUE(qtest::WriteAll(d / "three", std::string("\x01\x02\x03", 3)));
    std::string ten;
    // The byte at offset k holds 10 + k, so each expected sum can be read straight off the
    // offsets.
    for (int i = 0; i < 10; ++i)
        ten += static_cast<char>(10 + i);
    ASSERT_TRUE(qtest::WriteAll(d / "ten", ten));
    ASSERT_TRUE(qtest::WriteAll(d / "five", "abcde"));
    ASSERT_TRUE(qtest::WriteAll(d / "four", "wxyz"));
    struct Case {
        const char *file;
        int requested;
        Sample expected;
    } cases[] = {
        {"three", 3, {0, 0, 6, 3}},
        {"three", 5, {0, 0, 6, 3}},
        {"three", 7, {0, 0, 6, 3}},
        {"three", -1, {0, 0, 6, 3}},
        {"three", 2, {QLIBC_ERR_OUT_OF_RANGE, -77, -77, -77}},
        {"three", 8, {QLIBC_ERR_READ_FAILED, -77, -77, -77}},
        // offset 9 is moved back by four to 5: bytes 15..18
        {"ten", 19, {0, 5, 15 + 16 + 17 + 18, 10}},
        {"ten", 12, {0, 2, 12 + 13 + 14 + 15, 10}},
        // offset 6 with size 10: 6 + 3 < 10, kept
        {"ten", 16, {0, 6, 16 + 17 + 18 + 19, 10}},
        // offset 7: moved to 3
        {"ten", 17, {0, 3, 13 + 14 + 15 + 16, 10}},
        {"five", 14, {QLIBC_ERR_READ_FAILED, -77, -77, -77}},
        // offset 3 is not above 3: moved to size - 4, never below 0
        {"five", 8, {0, 1, 'b' + 'c' + 'd' + 'e', 5}},
        {"four", 7, {0, 0, 'w' + 'x' + 'y' + 'z', 4}},
        {"missing", 5, {QLIBC_ERR_STAT_FAILED, -77, -77, -77}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(d / c.file, c.requested), c.expected) << c.file << " " << c.requested;
}

TEST(FileSampleSum, RandomOffsetIsReproducedByTheVerifier) {
    TempDir d;
    std::string data;
    // The 37 bytes hold the values 200..236, all above 127. A sum built from signed chars would
    // therefore differ from the expected one.
    for (int i = 0; i < 37; ++i)
        data += static_cast<char>(200 + i);
    ASSERT_TRUE(qtest::WriteAll(d / "f", data));
    std::vector<bool> seen(37, false);
    for (int i = 0; i < 400; ++i) {
        Sample w = Take(d / "f", -1);
        ASSERT_EQ(w.rc, 0);
        ASSERT_GE(w.offset, 0);
        // The four sampled bytes, offset through offset + 3, must stay inside the 37-byte file
        // (last index 36).
        ASSERT_LE(w.offset + 3, 36);
        seen[static_cast<size_t>(w.offset)] = true;
        int sum = 0;
        for (int k = 0; k < 4; ++k)
            sum += static_cast<unsigned char>(data[static_cast<size_t>(w.offset + k)]);
        EXPECT_EQ(w.sum, sum);
        // The verifier, given field 4 = offset + size, samples the same bytes.
        EXPECT_EQ(Take(d / "f", w.offset + w.size), w);
    }
    // Offsets 0 and 33 are the lowest and highest offsets whose four bytes fit (33 + 3 = 36). The
    // 400 random draws must reach both ends.
    EXPECT_TRUE(seen[0] && seen[33]) << "offsets are not spread over the file";
}

TEST(FileSampleSum, FilesThatAreNotSampled) {
    // Creating the block and character nodes with mknod needs root.
    QTEST_NEEDS_ROOT();
    TempDir d;
    ASSERT_TRUE(qtest::WriteAll(d / "empty", ""));
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((d / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(::mknod((d / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // The link's target "zImage" is 6 bytes long. That is the size reported for the link in the
    // cases below, and it is why request 6 gives offset 0 and request 5 is out of range.
    ASSERT_EQ(::symlink("zImage", (d / "link").c_str()), 0);
    struct Case {
        const char *file;
        int requested;
        Sample expected;
    } cases[] = {
        {"empty", -1, {0, 0, 2767, 0}},
        {"empty", 12345, {0, 0, 2767, 0}},
        {"fifo", -1, {0, 51, 1824, 0}},
        {"blk", 3, {0, 117, 2552, 0}},
        {"chr", -1, {0, 130, 1814, 0}},
        // A link is not followed and no byte is read: the sum is the offset.
        {"link", 9, {0, 3, 3, 6}},
        {"link", 6, {0, 0, 0, 6}},
        {"link", 5, {QLIBC_ERR_OUT_OF_RANGE, -77, -77, -77}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(d / c.file, c.requested), c.expected) << c.file << " " << c.requested;
    // A random request on the link must land on an offset from 0 to 5. The sum equals the offset,
    // because no byte is read.
    Sample r = Take(d / "link", -1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.offset >= 0 && r.offset < 6 && r.sum == r.offset && r.size == 6) << r;
}

// Calls QUORFileSampleSumGetFd on a descriptor of path's file; the
// descriptor's offset must be where it was afterwards.
Sample TakeHeld(int fd, int requested) {
    Sample s{0, requested, -77, -77};
    // The descriptor's position is recorded before the call, so the check after it shows the
    // sampling leaves that position unchanged.
    const off_t before = ::lseek(fd, 0, SEEK_CUR);
    s.rc = QUORFileSampleSumGetFd(fd, &s.offset, &s.sum, &s.size);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), before);
    if (s.rc != 0 && s.offset == requested)
        s.offset = -77;
    return s;
}

TEST(FileSampleSum, HeldFileIsSampledWhateverItsNameLeadsToNow) {
    TempDir d;
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += static_cast<char>(10 + i);
    ASSERT_TRUE(qtest::WriteAll(d / "ten", ten));
    ASSERT_TRUE(qtest::WriteAll(d / "three", std::string("\x01\x02\x03", 3)));
    ASSERT_TRUE(qtest::WriteAll(d / "empty", ""));
    ASSERT_TRUE(qtest::WriteAll(d / "forged", "zzzzzzzzzzzzzzzzzzzz"));
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    // The descriptors are opened before the rename below, so they keep referring to the original
    // files, whatever the names point to later.
    qlibc::unique_fd ten_fd(::open((d / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    qlibc::unique_fd three_fd(::open((d / "three").c_str(), O_RDONLY | O_CLOEXEC));
    qlibc::unique_fd empty_fd(::open((d / "empty").c_str(), O_RDONLY | O_CLOEXEC));
    // O_NONBLOCK lets the FIFO be opened for reading without waiting for a writer.
    qlibc::unique_fd fifo_fd(::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(ten_fd && three_fd && empty_fd && fifo_fd);
    // The position is moved to 7, away from the start, so any change made by sampling would show
    // up in TakeHeld's check.
    ASSERT_EQ(::lseek(ten_fd.get(), 7, SEEK_SET), 7);

    // The same answers as by name, offsets moved and refused alike.
    struct Case {
        const char *file;
        int fd;
        int requested;
    } cases[] = {{"ten", ten_fd.get(), 19},    {"ten", ten_fd.get(), 16},
                 {"ten", ten_fd.get(), 9},     {"three", three_fd.get(), 5},
                 {"three", three_fd.get(), 8}, {"empty", empty_fd.get(), -1},
                 {"fifo", fifo_fd.get(), -1}};
    // While every name still leads to the file its descriptor was opened on, sampling by
    // descriptor and by name must agree case by case.
    for (const auto &c : cases)
        EXPECT_EQ(TakeHeld(c.fd, c.requested), Take(d / c.file, c.requested))
            << c.file << " " << c.requested;

    // Another file put under the name is not what is sampled.
    ASSERT_EQ(::rename((d / "forged").c_str(), (d / "ten").c_str()), 0);
    // The descriptor still holds the original ten bytes: request 19 gives offset 5 and the sum 66.
    EXPECT_EQ(TakeHeld(ten_fd.get(), 19), (Sample{0, 5, 15 + 16 + 17 + 18, 10}));
    // By name, "ten" is now the 20-byte forged file, and 19 - 20 = -1 is refused as out of range.
    EXPECT_EQ(Take(d / "ten", 19).rc, QLIBC_ERR_OUT_OF_RANGE);

    int offset = -1, sum = 0, size = 0;
    // A negative descriptor and a null output pointer are each rejected before anything is
    // sampled.
    EXPECT_EQ(QUORFileSampleSumGetFd(-1, &offset, &sum, &size), QLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(QUORFileSampleSumGetFd(ten_fd.get(), nullptr, &sum, &size), QLIBC_ERR_BAD_PARAMETERS);
}

TEST(FileSampleSum, SizesBeyondTheSigned32BitFields) {
    TempDir d;
    struct Case {
        const char *file;
        long long size;
    } huge[] = {{"two_gib", 1LL << 31}, {"four_gib", 1LL << 32}, {"five_gib", 5LL << 30}};
    for (const auto &c : huge) {
        int fd = ::open((d / c.file).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the file size without writing the bytes.
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        EXPECT_EQ(Take(d / c.file, -1), (Sample{QLIBC_ERR_OUT_OF_RANGE, -77, -77, -77})) << c.file;
        EXPECT_EQ(Take(d / c.file, INT_MAX).rc, QLIBC_ERR_OUT_OF_RANGE) << c.file;
    }
    // 1.5 GiB still fits; a random offset keeps field 4 (offset + size) a
    // signed 32-bit number.
    int fd = ::open((d / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The size is 3 << 29 = 1610612736 bytes, which is below INT_MAX.
    ASSERT_EQ(::ftruncate(fd, 3LL << 29), 0);
    ::close(fd);
    for (int i = 0; i < 200; ++i) {
        Sample s = Take(d / "big", -1);
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(s.size, 3 << 29);
        ASSERT_GE(s.offset, 0);
        // With size 1610612736, any offset above INT_MAX - size = 536870911 would make field 4
        // overflow, so no such offset may be drawn.
        ASSERT_LE(static_cast<long long>(s.offset) + s.size, INT_MAX);
        EXPECT_EQ(Take(d / "big", s.offset + s.size), s);
    }
}

TEST(CksumResultCompare, FirstTwoWordsOfTheScratchFile) {
    // Isolated chroots a child process, which needs root.
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *content; // nullptr: no scratch file
        const char *crc, *size;
        int expected;
    } cases[] = {
        {"3421780262 9 /x/nine\n", "3421780262", "9", 0},
        {" \t3421780262\t 9\n", "3421780262", "9", 0},
        {"3421780262 9", "3421780262", "9", 0},
        {"3421780262 9 n\n", "3421780262", "09", QLIBC_ERR_CHECKSUM_MISMATCH},
        {"007 7 n\n", "7", "7", QLIBC_ERR_CHECKSUM_MISMATCH},
        {"3421780262 9 n\n", "3421780263", "9", QLIBC_ERR_CHECKSUM_MISMATCH},
        {"3421780262\n", "3421780262", "", QLIBC_ERR_CHECKSUM_MISMATCH},
        {"\n3421780262 9\n", "3421780262", "9", QLIBC_ERR_CHECKSUM_MISMATCH},
        {"", "3421780262", "9", QLIBC_ERR_CHECKSUM_MISMATCH},
        // Words are cut after 15 characters; the rest is the next word.
        {"1234567890123456 9\n", "123456789012345", "6", 0},
        {nullptr, "0", "0", QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        // The lambda runs in the sandboxed child, so writing the fixed scratch path cannot touch
        // the host's /tmp. Its string is the only result brought back.
        std::string got = Isolated([&] {
            if (c.content != nullptr && !qtest::WriteAll(QUOR_CKSUM_SCRATCH, c.content))
                return std::string("cannot write");
            // Hex turns the return code into a string, so it can cross back from the child and be
            // compared against Hex(expected).
            return Hex(QUORCksumResultCompare(c.crc, c.size));
        });
        EXPECT_EQ(got, Hex(c.expected)) << (c.content ? c.content : "(no file)");
    }
}

// ---- files of the recover patch ---------------------------------------------

struct PatchList {
    int rc;
    // Count starts at -1 in List, so a call that never sets it is easy to tell apart from an empty
    // listing.
    int count;
    std::vector<std::string> names;
};

PatchList List(const std::string &dir, int rows, int cb) {
    // The buffer covers the requested rows plus 64 spare bytes, all filled with 0x5a. Any byte the
    // call writes beyond cb changes from that fill value.
    std::vector<char> buf(static_cast<size_t>(rows) * QUOR_PATCH_FILE_ROW + 64, '\x5a');
    PatchList r{0, -1, {}};
    // The flat buffer is viewed as rows of QUOR_PATCH_FILE_ROW chars, the shape the call takes.
    auto *rowsPtr = reinterpret_cast<char(*)[QUOR_PATCH_FILE_ROW]>(buf.data());
    r.rc = QUORSystemPatchFileGet(dir.c_str(), rowsPtr, cb, &r.count);
    // Only the first count rows are read as names. Rows past count may still hold the fill bytes.
    for (int i = 0; i < r.count; ++i)
        r.names.emplace_back(rowsPtr[i]);
    // Nothing past the bytes the caller gave may be written.
    for (size_t i = static_cast<size_t>(cb); i < buf.size(); ++i)
        if (buf[i] != '\x5a') {
            // An overrun replaces rc with 999, so any test that checks rc fails on it.
            r.rc = 999;
            break;
        }
    // Directory order is not fixed, so the names are sorted before being compared.
    std::sort(r.names.begin(), r.names.end());
    return r;
}

TEST(SystemPatchFileGet, RegularFilesExceptTheExcludedOnes) {
    TempDir d;
    // Of these eight files, only zImage and CHECKSUM.QUOR are expected in the list. The upper-case
    // copy is kept while checksum.quor is left out.
    for (const char *n : {"zImage", "hda1.tgz", "indexdb.txz", "quorhdpack_img.txz",
                          "checksum.quor", "Quorvane.sig", "RedBoot.msys", "CHECKSUM.QUOR"})
        ASSERT_TRUE(qtest::WriteAll(d / n, "x"));
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    // The directory, link and FIFO made here are none of them regular files, and none is listed.
    ASSERT_EQ(::symlink("zImage", (d / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    PatchList r = List(d.path, 4, 4 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.names, (std::vector<std::string>{"CHECKSUM.QUOR", "zImage"}));
}

TEST(SystemPatchFileGet, RowsThatDoNotFit) {
    TempDir d;
    ASSERT_TRUE(qtest::WriteAll(d / "a", "x"));
    ASSERT_TRUE(qtest::WriteAll(d / "b", "x"));
    // One whole row for two files.
    PatchList r = List(d.path, 1, QUOR_PATCH_FILE_ROW);
    // When the rows run out, the call returns -7 and count still reports the one row it filled.
    EXPECT_EQ(r.rc, -7);
    EXPECT_EQ(r.count, 1);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_TRUE(r.names[0] == "a" || r.names[0] == "b");
    // A partial second row is not used.
    r = List(d.path, 2, QUOR_PATCH_FILE_ROW + 36);
    EXPECT_EQ(r.rc, -7);
    EXPECT_EQ(r.count, 1);
    // Exactly two rows.
    r = List(d.path, 2, 2 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b"}));
}

TEST(SystemPatchFileGet, NamesLongerThanARow) {
    TempDir d;
    ASSERT_TRUE(qtest::WriteAll(d / std::string(63, 'n'), "x"));
    PatchList r = List(d.path, 2, 2 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, 0);
    // A 63-character name is listed whole.
    EXPECT_EQ(r.names, (std::vector<std::string>{std::string(63, 'n')}));
    ASSERT_TRUE(qtest::WriteAll(d / std::string(64, 'm'), "x"));
    r = List(d.path, 2, 2 * QUOR_PATCH_FILE_ROW);
    // Once a 64-character name is in the directory, the call returns -7.
    EXPECT_EQ(r.rc, -7);
}

TEST(SystemPatchFileGet, BadArguments) {
    TempDir d;
    char rows[2][QUOR_PATCH_FILE_ROW];
    // Count starts at 5, so the final empty-directory call shows count being reset to 0.
    int count = 5;
    // A null directory, null rows, null count or zero byte count each returns -1. A missing
    // directory returns -5.
    EXPECT_EQ(QUORSystemPatchFileGet(nullptr, rows, sizeof rows, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), nullptr, sizeof rows, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, sizeof rows, nullptr), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, 0, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet((d / "missing").c_str(), rows, sizeof rows, &count), -5);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, sizeof rows, &count), 0);
    EXPECT_EQ(count, 0);
}

} // namespace
