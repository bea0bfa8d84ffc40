// The CRC-32 that backup marks record: memory, the joining of two sums, and
// files summed in pieces side by side.
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crc32.hpp"
#include "qlibc/cxx.hpp"
#include "temp_files.hpp"

namespace {

std::vector<unsigned char> Bytes(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

std::uint32_t Whole(const std::vector<unsigned char> &v) {
    return updt::Crc32(0, v.data(), v.size());
}

TEST(Crc32, KnownValuesAndContinuation) {
    const std::string check = "123456789";
    const auto *p = reinterpret_cast<const unsigned char *>(check.data());
    EXPECT_EQ(updt::Crc32(0, p, check.size()), 0xCBF43926u);
    EXPECT_EQ(updt::Crc32(0, p, 0), 0u);
    // Going on from a sum is the sum of the whole.
    EXPECT_EQ(updt::Crc32(updt::Crc32(0, p, 4), p + 4, 5), 0xCBF43926u);
}

TEST(Crc32, CombineEqualsTheSumOfTheJoinedBytes) {
    const auto v = Bytes(4099, 7);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                            std::size_t{1000}, v.size() - 1, v.size()}) {
        const std::uint32_t a = updt::Crc32(0, v.data(), cut);
        const std::uint32_t b = updt::Crc32(0, v.data() + cut, v.size() - cut);
        EXPECT_EQ(updt::Crc32Combine(a, b, v.size() - cut), Whole(v)) << "cut at " << cut;
    }
}

TEST(Crc32, FileInPiecesEqualsTheSumOfTheWhole) {
    testutil::TempDir tmp{"/tmp/crc32-XXXXXX"};
    // Pieces are not made smaller than 8 MiB: 3 pieces and a few bytes need
    // a file of 24 MiB and more.
    constexpr std::size_t kMiB = 1 << 20;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, 8 * kMiB - 1, 24 * kMiB + 5}) {
        const auto v = Bytes(size, static_cast<unsigned>(size));
        const std::string path = tmp / "f";
        {
            qlibc::unique_fd w(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(w);
            ASSERT_EQ(::write(w.get(), v.data(), v.size()), static_cast<ssize_t>(v.size()));
        }
        qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        for (unsigned pieces : {0u, 1u, 2u, 3u, 4u}) {
            std::uint64_t got_size = 1;
            std::uint32_t got_crc = 1;
            ASSERT_TRUE(updt::Crc32OfFile(fd.get(), pieces, got_size, got_crc));
            EXPECT_EQ(got_size, size) << pieces << " pieces";
            EXPECT_EQ(got_crc, Whole(v)) << size << " bytes in " << pieces << " pieces";
        }
    }
}

TEST(Crc32, UnreadableFileIsAFailure) {
    testutil::TempDir tmp{"/tmp/crc32-XXXXXX"};
    // A directory cannot be read as a file.
    qlibc::unique_fd fd(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    errno = 0;
    EXPECT_FALSE(updt::Crc32OfFile(fd.get(), 1, size, crc));
    EXPECT_NE(errno, 0);
}

} // namespace
