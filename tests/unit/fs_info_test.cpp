#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qlibc.h"
#include "quor/volume.h"
#include "sandbox.hpp"

namespace {

constexpr unsigned long long kMiB = 1 << 20;

void WriteBytes(const std::string &path, std::size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST(FSGetFSAvailSize, ExactFreeBytesOfAVolume) {
    sandbox::Root root;
    root.Tmpfs("volume1", 4 * kMiB);
    root.Tmpfs("volume2", 16 * kMiB);
    auto r = root.Run([] {
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1"), 4 * kMiB);
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume2"), 16 * kMiB);
        WriteBytes("/volume1/file", 1 * kMiB);
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1"), 3 * kMiB);
        // Any path on the file system answers for it.
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1/file"), 3 * kMiB);
        // Failures read as a full file system.
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume9"), 0u);
        EXPECT_EQ(QUORFSGetFSAvailSize(nullptr), 0u);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(fs_get_fs_avail_size\.cpp\(\d+\)bad parameter)"))
        << r.Dump();
}

} // namespace
