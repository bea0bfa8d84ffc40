// The CRC-32 that backup marks record: memory, the joining of two sums, and
// files summed in pieces side by side.
#include <chrono>
#include <cstdint>
#include <future>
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
    qtest::TempDir tmp{"/tmp/crc32-XXXXXX"};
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

// A sum that follows a file as it is written: it waits for what is not yet
// there, sums every byte once, also what is written in the moment the end is
// told, and fails as a read fails.
TEST(Crc32, GrowingFileIsSummedUpToWhereTheWriterEnds) {
    qtest::TempDir tmp{"/tmp/crc32-XXXXXX"};
    const std::string path = tmp / "f";
    const auto v = Bytes(3 * 256 * 1024 + 17, 5);
    qlibc::unique_fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(w);
    qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    updt::WriteEnd end;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    auto sum = std::async(std::launch::async,
                          [&] { return updt::Crc32OfGrowingFile(fd.get(), end, size, crc); });
    const std::size_t half = v.size() / 2;
    ASSERT_EQ(::write(w.get(), v.data(), half), static_cast<ssize_t>(half));
    // Caught up with the writer, it waits: an empty or half file is not the end.
    EXPECT_EQ(sum.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(::write(w.get(), v.data() + half, v.size() - half),
              static_cast<ssize_t>(v.size() - half));
    end.Tell();
    ASSERT_TRUE(sum.get());
    EXPECT_EQ(size, v.size());
    EXPECT_EQ(crc, Whole(v));

    // Told before it starts: what the file holds, at once.
    updt::WriteEnd told;
    told.Tell();
    ASSERT_TRUE(updt::Crc32OfGrowingFile(fd.get(), told, size, crc));
    EXPECT_EQ(size, v.size());
    EXPECT_EQ(crc, Whole(v));

    qlibc::unique_fd dir(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    errno = 0;
    EXPECT_FALSE(updt::Crc32OfGrowingFile(dir.get(), told, size, crc));
    EXPECT_NE(errno, 0);
}

TEST(Crc32, UnreadableFileIsAFailure) {
    qtest::TempDir tmp{"/tmp/crc32-XXXXXX"};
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
