// Checksum files: sampling, the cksum comparison, verification of a directory
// against its checksum.quor, and the list of recover-patch files.
//
// Whatever uses the fixed paths /tmp/cksum.tmp and /usr/bin/cksum runs in a
// sandboxed child chrooted into a temporary root whose /usr/bin/cksum is the
// project's stand-in.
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
#include <zlib.h>

#include "qlibc/error.h"
#include "quor/checksum.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

std::string ReadFile(const std::string &path);

// Runs fn in a sandboxed child (its own mount namespace, chrooted into a
// temporary root with the host's programs) where /usr/bin/cksum is the
// stand-in, or the program `cksum` when given; returns fn's text.
std::string Isolated(const std::function<std::string()> &fn, const char *cksum = CKSUM_STANDIN) {
    qtest::Sandbox root;
    root.HostPrograms();
    root.RealProc(); // for the programs of a sanitizer build
    std::string program = ReadFile(cksum);
    if (program == "<missing>")
        return std::string("no program ") + cksum;
    root.WriteFile("usr/bin/cksum", program, 0755);
    auto r = root.Run([&] {
        std::string out = fn();
        FILE *f = std::fopen("/result", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    });
    std::string out = ReadFile(root.HostPath("result"));
    return r.ok ? out : out + " [child failed]";
}

std::string ReadFile(const std::string &path) {
    return testutil::ReadAll(path, "<missing>");
}

std::string Hex(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", code);
    return buf;
}

// A temporary directory on the host's /tmp for tests without fixed paths.
using testutil::TempDir;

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
    Sample s{0, requested, -77, -77};
    s.rc = QUORFileSampleSumGet(path.c_str(), &s.offset, &s.sum, &s.size);
    if (s.rc != 0 && s.offset == requested)
        s.offset = -77;
    return s;
}

TEST(FileSampleSum, SmallFileAndMovedOffsets) {
    TempDir d;
    ASSERT_TRUE(testutil::WriteAll(d / "three", std::string("\x01\x02\x03", 3)));
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += static_cast<char>(10 + i);
    ASSERT_TRUE(testutil::WriteAll(d / "ten", ten));
    ASSERT_TRUE(testutil::WriteAll(d / "five", "abcde"));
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
        {"missing", 5, {QLIBC_ERR_STAT_FAILED, -77, -77, -77}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Take(d / c.file, c.requested), c.expected) << c.file << " " << c.requested;
}

TEST(FileSampleSum, RandomOffsetIsReproducedByTheVerifier) {
    TempDir d;
    std::string data;
    for (int i = 0; i < 37; ++i)
        data += static_cast<char>(200 + i);
    ASSERT_TRUE(testutil::WriteAll(d / "f", data));
    std::vector<bool> seen(37, false);
    for (int i = 0; i < 400; ++i) {
        Sample w = Take(d / "f", -1);
        ASSERT_EQ(w.rc, 0);
        ASSERT_GE(w.offset, 0);
        ASSERT_LE(w.offset + 3, 36);
        seen[static_cast<size_t>(w.offset)] = true;
        int sum = 0;
        for (int k = 0; k < 4; ++k)
            sum += static_cast<unsigned char>(data[static_cast<size_t>(w.offset + k)]);
        EXPECT_EQ(w.sum, sum);
        // The verifier, given field 4 = offset + size, samples the same bytes.
        EXPECT_EQ(Take(d / "f", w.offset + w.size), w);
    }
    EXPECT_TRUE(seen[0] && seen[33]) << "offsets are not spread over the file";
}

TEST(FileSampleSum, FilesThatAreNotSampled) {
    TempDir d;
    ASSERT_TRUE(testutil::WriteAll(d / "empty", ""));
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((d / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(::mknod((d / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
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
    Sample r = Take(d / "link", -1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.offset >= 0 && r.offset < 6 && r.sum == r.offset && r.size == 6) << r;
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
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        EXPECT_EQ(Take(d / c.file, -1), (Sample{QLIBC_ERR_OUT_OF_RANGE, -77, -77, -77})) << c.file;
        EXPECT_EQ(Take(d / c.file, INT_MAX).rc, QLIBC_ERR_OUT_OF_RANGE) << c.file;
    }
    // 1.5 GiB still fits; a random offset keeps field 4 (offset + size) a
    // signed 32-bit number.
    int fd = ::open((d / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3LL << 29), 0);
    ::close(fd);
    for (int i = 0; i < 200; ++i) {
        Sample s = Take(d / "big", -1);
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(s.size, 3 << 29);
        ASSERT_GE(s.offset, 0);
        ASSERT_LE(static_cast<long long>(s.offset) + s.size, INT_MAX);
        EXPECT_EQ(Take(d / "big", s.offset + s.size), s);
    }
}

TEST(CksumResultCompare, FirstTwoWordsOfTheScratchFile) {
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
        std::string got = Isolated([&] {
            if (c.content != nullptr && !testutil::WriteAll(QUOR_CKSUM_SCRATCH, c.content))
                return std::string("cannot write");
            return Hex(QUORCksumResultCompare(c.crc, c.size));
        });
        EXPECT_EQ(got, Hex(c.expected)) << (c.content ? c.content : "(no file)");
    }
}

// ---- verification of a directory ----------------------------------------

// The data line of a regular file, computed independently of the library:
// zlib's CRC, the size, and the sample at the given offset.
std::string RegularLine(const std::string &name, const std::string &data, int offset) {
    uLong crc =
        crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    int sum = 0;
    for (int k = 0; k < 4 && offset + k < static_cast<int>(data.size()); ++k)
        sum += static_cast<unsigned char>(data[static_cast<size_t>(offset + k)]);
    return std::to_string(crc) + " " + std::to_string(data.size()) + " " + name + " " +
           std::to_string(offset + static_cast<int>(data.size())) + " " + std::to_string(sum);
}

const std::string kNine = "123456789";
const std::string kKernel = "kernel image bytes \x01\xfe\x80 end";

// Builds /tmp/d with a few files of every kind and returns their lines.
struct Fixture {
    std::string nine = RegularLine("nine", kNine, 2);       // sum '3'+'4'+'5'+'6'
    std::string kernel = RegularLine("zImage", kKernel, 0); // 4 bytes "kern"
    std::string empty = "0 0 empty 0 2767";
    std::string link = "0 6 link 9 3";
    std::string chr = "0 0 null 130 1814";
    std::string blk = "0 0 disk 117 2552";
    std::string fifo = "0 0 fifo 51 1824";

    static bool Build() {
        return ::mkdir("/tmp/d", 0755) == 0 && testutil::WriteAll("/tmp/d/nine", kNine) &&
               testutil::WriteAll("/tmp/d/zImage", kKernel) &&
               testutil::WriteAll("/tmp/d/empty", "") && ::symlink("zImage", "/tmp/d/link") == 0 &&
               ::mknod("/tmp/d/null", S_IFCHR | 0600, makedev(1, 3)) == 0 &&
               ::mknod("/tmp/d/disk", S_IFBLK | 0600, makedev(7, 200)) == 0 &&
               ::mkfifo("/tmp/d/fifo", 0600) == 0;
    }
};

// "# Quorcksum" with the sums of sizes, field-4 values and sample sums.
std::string Totals(long sizes, long positions, long sums) {
    return "# Quorcksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
           std::to_string(sums);
}

std::string Verify(
    const std::string &checksum, int strict,
    const std::function<bool()> &extra = [] { return true; }, const char *cksum = CKSUM_STANDIN) {
    return Isolated(
        [&] {
            if (!Fixture::Build() || !extra() ||
                !testutil::WriteAll("/tmp/d/checksum.quor", checksum))
                return std::string("fixture failed: ") + std::strerror(errno);
            return Hex(strict < 0 ? QUORChecksumFileVerify("/tmp/d")
                                  : QUORChecksumFileVerifyEx("/tmp/d", strict));
        },
        cksum);
}

TEST(ChecksumFileVerify, Table) {
    Fixture f;
    // Sizes 9 + 26 + 0 + 6; positions 11 + 26 + 0 + 9 + 130 + 117 + 51;
    // sums ('3'+'4'+'5'+'6') + ('k'+'e'+'r'+'n') + 2767 + 3 + 1814 + 2552 + 1824.
    const long sizes = 9 + 26 + 6;
    const long positions = 11 + 26 + 0 + 9 + 130 + 117 + 51;
    const long sums = (51 + 52 + 53 + 54) + ('k' + 'e' + 'r' + 'n') + 2767 + 3 + 1814 + 2552 + 1824;
    const std::string all = f.nine + "\n" + f.kernel + "\n" + f.empty + "\n" + f.link + "\n" +
                            f.chr + "\n" + f.blk + "\n" + f.fifo + "\n";
    const int M = QLIBC_ERR_CHECKSUM_MISMATCH;
    struct Case {
        const char *what;
        std::string checksum;
        int strict; // -1: QUORChecksumFileVerify
        int expected;
    } cases[] = {
        {"one line, no totals", f.nine + "\n", -1, 0},
        {"one line, no totals, strict", f.nine + "\n", 1, M},
        {"every kind of file", all, 0, 0},
        {"every kind with totals, strict", all + Totals(sizes, positions, sums) + "\n", 1, 0},
        {"totals stop the reading", all + Totals(sizes, positions, sums) + "\n\ngarbage\n#\n", 1,
         0},
        {"totals: size sum off", all + Totals(sizes + 1, positions, sums) + "\n", 0, M},
        {"totals: position sum off", all + Totals(sizes, positions - 1, sums) + "\n", 0, M},
        {"totals: sample sum off", all + Totals(sizes, positions, sums + 1) + "\n", 0, M},
        {"totals: wrong word", all + "# Quorcksun 41 344 9288\n", 0, M},
        {"totals: a number missing", all + "# Quorcksum 41 344\n", 0, M},
        {"totals without data lines", Totals(0, 0, 0) + "\n", 0, M},
        {"empty checksum file", "", 0, M},
        {"empty line at the end", f.nine + "\n\n", 0, M},
        {"tabs and leading blanks",
         "\t " + std::to_string(crc32(0L, reinterpret_cast<const Bytef *>(kNine.data()), 9)) +
             "\t\t9\tnine  11\t210\tanything after\n",
         0, 0},
        {"CRC wrong", "3421780263 9 nine 11 210\n", 0, M},
        {"CRC right, size text 09", "3421780262 09 nine 11 210\n", 0, M},
        {"size wrong", "3421780262 10 nine 11 210\n", 0, M},
        {"sample sum wrong", "3421780262 9 nine 11 211\n", 0, M},
        {"field 5 missing", "3421780262 9 nine 11\n", 0, M},
        {"character device, other sum", "0 0 null 130 1815\n", 0, M},
        {"symbolic link, size of the target", "0 6 link 12 6\n", 0, 0},
        {"symbolic link, wrong size", "0 7 link 12 5\n", 0, M},
        {"name that does not exist", f.nine + "\n0 0 nothing 51 1824\n", 0, QLIBC_ERR_STAT_FAILED},
        {"file grew past field 4", "3421780262 9 nine 8 210\n", 0, QLIBC_ERR_OUT_OF_RANGE},
        {"sample beyond the end", "3421780262 9 nine 30 0\n", 0, QLIBC_ERR_READ_FAILED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Verify(c.checksum, c.strict), Hex(c.expected)) << c.what;
}

TEST(ChecksumFileVerify, ArgumentsAndMissingFile) {
    EXPECT_EQ(QUORChecksumFileVerify(nullptr), QLIBC_ERR_BAD_PATH);
    EXPECT_EQ(QUORChecksumFileVerify(""), QLIBC_ERR_BAD_PATH);
    TempDir d;
    EXPECT_EQ(QUORChecksumFileVerify(d.path.c_str()), QLIBC_ERR_OPEN_FAILED);
}

TEST(ChecksumFileVerify, ReferenceOutputAndCksumFailures) {
    QTEST_NEEDS_ROOT();
    Fixture f;
    // The scratch file holds what cksum printed for the last line checked.
    EXPECT_EQ(Isolated([&] {
                  if (!Fixture::Build() ||
                      !testutil::WriteAll("/tmp/d/checksum.quor", f.nine + "\n"))
                      return std::string("fixture failed");
                  std::string rc = Hex(QUORChecksumFileVerify("/tmp/d"));
                  return rc + " " + ReadFile(QUOR_CKSUM_SCRATCH);
              }),
              "0x0000 3421780262 9 /tmp/d/nine\n");
    // A cksum that fails, or prints nothing useful.
    EXPECT_EQ(Verify(
                  f.nine + "\n", 0, [] { return true; }, "/bin/false"),
              Hex(QLIBC_ERR_SYSTEM_FAILED));
    EXPECT_EQ(Verify(
                  f.nine + "\n", 0, [] { return true; }, "/bin/true"),
              Hex(QLIBC_ERR_CHECKSUM_MISMATCH));
    // Devices, FIFOs and links never reach cksum.
    EXPECT_EQ(
        Verify(
            f.chr + "\n" + f.fifo + "\n" + f.link + "\n", 0, [] { return true; }, "/bin/false"),
        Hex(0));
}

TEST(ChecksumFileVerify, ScratchFileLinkIsNotFollowed) {
    QTEST_NEEDS_ROOT();
    Fixture f;
    EXPECT_EQ(Verify(f.nine + "\n", 0,
                     [] {
                         return testutil::WriteAll("/tmp/victim", "precious") &&
                                ::symlink("/tmp/victim", QUOR_CKSUM_SCRATCH) == 0;
                     }),
              Hex(QLIBC_ERR_SYSTEM_FAILED));
    EXPECT_EQ(Isolated([&] {
                  if (!Fixture::Build() ||
                      !testutil::WriteAll("/tmp/d/checksum.quor", f.nine + "\n") ||
                      !testutil::WriteAll("/tmp/victim", "precious") ||
                      ::symlink("/tmp/victim", QUOR_CKSUM_SCRATCH) != 0)
                      return std::string("fixture failed");
                  QUORChecksumFileVerify("/tmp/d");
                  return ReadFile("/tmp/victim");
              }),
              "precious");
}

// ---- files of the recover patch ---------------------------------------------

struct PatchList {
    int rc;
    int count;
    std::vector<std::string> names;
};

PatchList List(const std::string &dir, int rows, int cb) {
    std::vector<char> buf(static_cast<size_t>(rows) * QUOR_PATCH_FILE_ROW + 64, '\x5a');
    PatchList r{0, -1, {}};
    auto *rowsPtr = reinterpret_cast<char(*)[QUOR_PATCH_FILE_ROW]>(buf.data());
    r.rc = QUORSystemPatchFileGet(dir.c_str(), rowsPtr, cb, &r.count);
    for (int i = 0; i < r.count; ++i)
        r.names.emplace_back(rowsPtr[i]);
    // Nothing past the bytes the caller gave may be written.
    for (size_t i = static_cast<size_t>(cb); i < buf.size(); ++i)
        if (buf[i] != '\x5a') {
            r.rc = 999;
            break;
        }
    std::sort(r.names.begin(), r.names.end());
    return r;
}

TEST(SystemPatchFileGet, RegularFilesExceptTheExcludedOnes) {
    TempDir d;
    for (const char *n : {"zImage", "hda1.tgz", "indexdb.txz", "quorhdpack_img.txz",
                          "checksum.quor", "Quorvane.sig", "RedBoot.msys", "CHECKSUM.QUOR"})
        ASSERT_TRUE(testutil::WriteAll(d / n, "x"));
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("zImage", (d / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    PatchList r = List(d.path, 4, 4 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.names, (std::vector<std::string>{"CHECKSUM.QUOR", "zImage"}));
}

TEST(SystemPatchFileGet, RowsThatDoNotFit) {
    TempDir d;
    ASSERT_TRUE(testutil::WriteAll(d / "a", "x"));
    ASSERT_TRUE(testutil::WriteAll(d / "b", "x"));
    // One whole row for two files.
    PatchList r = List(d.path, 1, QUOR_PATCH_FILE_ROW);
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
    ASSERT_TRUE(testutil::WriteAll(d / std::string(63, 'n'), "x"));
    PatchList r = List(d.path, 2, 2 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.names, (std::vector<std::string>{std::string(63, 'n')}));
    ASSERT_TRUE(testutil::WriteAll(d / std::string(64, 'm'), "x"));
    r = List(d.path, 2, 2 * QUOR_PATCH_FILE_ROW);
    EXPECT_EQ(r.rc, -7);
}

TEST(SystemPatchFileGet, BadArguments) {
    TempDir d;
    char rows[2][QUOR_PATCH_FILE_ROW];
    int count = 5;
    EXPECT_EQ(QUORSystemPatchFileGet(nullptr, rows, sizeof rows, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), nullptr, sizeof rows, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, sizeof rows, nullptr), -1);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, 0, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet((d / "missing").c_str(), rows, sizeof rows, &count), -5);
    EXPECT_EQ(QUORSystemPatchFileGet(d.path.c_str(), rows, sizeof rows, &count), 0);
    EXPECT_EQ(count, 0);
}

} // namespace
