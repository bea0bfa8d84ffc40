// Checksum files: verification of a directory against its checksum.quor,
// with the project's cksum stand-in as /usr/bin/cksum and zlib's CRC-32 as
// the reference the expected lines are computed with.
//
// Everything runs in a sandboxed child chrooted into a temporary root whose
// /usr/bin/cksum is the stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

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
        return ::mkdir("/tmp/d", 0755) == 0 && qtest::WriteAll("/tmp/d/nine", kNine) &&
               qtest::WriteAll("/tmp/d/zImage", kKernel) && qtest::WriteAll("/tmp/d/empty", "") &&
               ::symlink("zImage", "/tmp/d/link") == 0 &&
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
            if (!Fixture::Build() || !extra() || !qtest::WriteAll("/tmp/d/checksum.quor", checksum))
                return std::string("fixture failed: ") + std::strerror(errno);
            return Hex(strict < 0 ? QUORChecksumFileVerify("/tmp/d")
                                  : QUORChecksumFileVerifyEx("/tmp/d", strict));
        },
        cksum);
}

TEST(ChecksumFileVerify, Table) {
    QTEST_NEEDS_ROOT();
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
        // Numbers are signed 32-bit as on the appliance: 2^32 + 11 reads as
        // the largest one, not as 11, so the sample lies beyond the end.
        {"field 4 beyond 32 bits", "3421780262 9 nine 4294967307 210\n", 0, QLIBC_ERR_READ_FAILED},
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
    EXPECT_EQ(Isolated(
                  [&] {
                      if (!Fixture::Build() ||
                          !qtest::WriteAll("/tmp/d/checksum.quor", f.nine + "\n"))
                          return std::string("fixture failed");
                      std::string rc = Hex(QUORChecksumFileVerify("/tmp/d"));
                      return rc + " " + qtest::ReadAll(QUOR_CKSUM_SCRATCH, "<missing>");
                  },
                  CKSUM_STANDIN),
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

// A link planted under the scratch file's name is removed, not written
// through, and the check still works.
TEST(ChecksumFileVerify, ScratchFileLinkIsReplacedNotFollowed) {
    QTEST_NEEDS_ROOT();
    Fixture f;
    EXPECT_EQ(Verify(f.nine + "\n", 0,
                     [] {
                         return qtest::WriteAll("/tmp/victim", "precious") &&
                                ::symlink("/tmp/victim", QUOR_CKSUM_SCRATCH) == 0;
                     }),
              Hex(0));
    EXPECT_EQ(Isolated(
                  [&] {
                      if (!Fixture::Build() ||
                          !qtest::WriteAll("/tmp/d/checksum.quor", f.nine + "\n") ||
                          !qtest::WriteAll("/tmp/victim", "precious") ||
                          ::symlink("/tmp/victim", QUOR_CKSUM_SCRATCH) != 0)
                          return std::string("fixture failed");
                      QUORChecksumFileVerify("/tmp/d");
                      return qtest::ReadAll("/tmp/victim", "<missing>");
                  },
                  CKSUM_STANDIN),
              "precious");
}

} // namespace
