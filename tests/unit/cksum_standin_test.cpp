// The "cksum -o 3" stand-in: its CRC must be exactly zlib's crc32(), its size
// the number of bytes, and every other invocation goes to the real cksum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "qlibc/cxx.hpp"
#include "temp_files.hpp"

namespace {

// The exit code of the command is kept in status, which stays -1 when popen fails or the shell
// does not exit normally; text holds everything it wrote to standard output.
struct Output {
    int status;
    std::string text;
};

// Runs a shell command line and collects its standard output.
Output Shell(const std::string &cmd) {
    // Starting at -1 with empty text lets a failed popen return at once and still be told apart
    // from any real exit code.
    Output out{-1, {}};
    qlibc::unique_popen p(::popen(cmd.c_str(), "r"));
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Reads until fread returns 0, so output of any length is collected before the pipe is closed.
    while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0)
        out.text.append(buf, n);
    int st = p.close();
    // The value from close is decoded as a wait status; a shell killed by a signal is reported as
    // -1.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

class CksumStandin : public ::testing::Test {
  protected:
    // An empty path stops each test before it writes anything.
    void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }

    std::string Write(const std::string &name, const std::string &data) {
        std::string path = tmp_ / name;
        EXPECT_TRUE(qtest::WriteAll(path, data)) << path;
        return path;
    }

    // dir_ is a reference to tmp_.path, so it must stay declared after tmp_ for tmp_ to be built
    // first.
    qtest::TempDir tmp_{"/tmp/cksum-test-XXXXXX"};
    const std::string &dir_ = tmp_.path;
};

TEST_F(CksumStandin, CheckValueAndEmptyFile) {
    std::string nine = Write("nine", "123456789");
    std::string empty = Write("empty", "");
    // Both files go into one call, so the output must hold one "CRC size path" line per file, in
    // argument order; the empty file gives "0 0".
    Output o = Shell(std::string(CKSUM_STANDIN) + " -o 3 " + nine + " " + empty);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.text, "3421780262 9 " + nine + "\n0 0 " + empty + "\n");
}

TEST_F(CksumStandin, MatchesZlibOnRandomData) {
    std::mt19937 gen(12345);
    // The fixed seed makes the data the same on every run; the sizes sit around the 64 KiB
    // boundary, plus one much larger file.
    for (size_t size : {1u, 3u, 4u, 255u, 65535u, 65536u, 65537u, 300001u}) {
        std::string data(size, '\0');
        for (auto &c : data)
            c = static_cast<char>(gen());
        std::string path = Write(std::string("r").append(std::to_string(size)), data);
        uLong ref =
            crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
        Output o = Shell(std::string(CKSUM_STANDIN) + " -o 3 " + path);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.text, std::to_string(ref) + " " + std::to_string(size) + " " + path + "\n")
            << "size " << size;
    }
}

TEST_F(CksumStandin, StandardInputAndJoinedOption) {
    std::string nine = Write("nine", "123456789");
    // Read from standard input, the line has no name after the size; the joined "-o3" must act
    // exactly like "-o 3".
    EXPECT_EQ(Shell(std::string(CKSUM_STANDIN) + " -o 3 < " + nine).text, "3421780262 9\n");
    EXPECT_EQ(Shell(std::string(CKSUM_STANDIN) + " -o3 " + nine).text,
              "3421780262 9 " + nine + "\n");
}

TEST_F(CksumStandin, UnreadableFileFailsButOthersAreSummed) {
    std::string nine = Write("nine", "123456789");
    Output o =
        Shell(std::string(CKSUM_STANDIN) + " -o 3 " + dir_ + "/missing " + nine + " 2>/dev/null");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.text, "3421780262 9 " + nine + "\n");
    // A directory opens but cannot be read.
    EXPECT_EQ(Shell(std::string(CKSUM_STANDIN) + " -o 3 " + dir_ + " 2>/dev/null").status, 1);
}

TEST_F(CksumStandin, OtherInvocationsGoToTheOriginal) {
    // A copy of the stand-in with a recording "cksum.orig" beside it.
    std::string copy = dir_ + "/cksum";
    ASSERT_EQ(Shell("cp " + std::string(CKSUM_STANDIN) + " " + copy).status, 0);
    // The recording script echoes its arguments and exits 3, so the status and the text both show
    // it ran, and with the arguments unchanged.
    std::string orig = Write("cksum.orig", "#!/bin/sh\necho \"orig:$*\"\nexit 3\n");
    ASSERT_EQ(::chmod(orig.c_str(), 0755), 0);
    // "-o 1" asks for another algorithm, so the copy must hand the whole command line on.
    Output o = Shell(copy + " -o 1 a b");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.text, "orig:-o 1 a b\n");
    EXPECT_EQ(Shell(copy + " plain").text, "orig:plain\n");
    // Without a cksum.orig beside it, the machine's cksum answers (POSIX
    // algorithm: "123456789" gives 930766865).
    std::string nine = Write("nine", "123456789");
    o = Shell(std::string(CKSUM_STANDIN) + " " + nine);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.text, "930766865 9 " + nine + "\n");
}

} // namespace
