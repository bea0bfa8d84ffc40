// Clearing a name of a directory held open: what stands there goes, whatever
// the directory's path leads to meanwhile, and the working directory is the
// caller's again afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "temp_files.hpp"

namespace {

using qtest::DirNames;
using qtest::ReadAll;
using qtest::TempDir;
using qtest::WriteAll;

std::string Cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The directory is held, then set aside, and another one takes its path:
// the held one loses the name, the other one keeps everything it holds.
TEST(ClearNameAt, ClearsInTheHeldDirectoryNotAtItsPath) {
    TempDir dir;
    const std::string held = dir / "held", aside = dir / "aside";
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    qlibc::unique_fd fd(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::mkdir((held + "/zImage").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((held + "/zImage/a").c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(held + "/zImage/a/f", "x"));
    ASSERT_TRUE(WriteAll(held + "/keep", "kept"));
    ASSERT_EQ(::rename(held.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(held + "/zImage", "someone's"));

    const std::string before = Cwd();
    errno = 0;
    EXPECT_TRUE(qlibc::clear_name_at(fd.get(), "zImage")) << std::strerror(errno);
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(DirNames(aside), std::set<std::string>{"keep"});
    EXPECT_EQ(ReadAll(held + "/zImage"), "someone's");
    // Nothing there is nothing to clear.
    EXPECT_TRUE(qlibc::clear_name_at(fd.get(), "zImage"));
}

TEST(ClearNameAt, RefusesWhatIsNoNameOfTheDirectory) {
    TempDir dir;
    qlibc::unique_fd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(dir / "sub/f", "x"));
    for (const char *bad : {"", ".", "..", "sub/f", "/etc"}) {
        errno = 0;
        EXPECT_FALSE(qlibc::clear_name_at(fd.get(), bad)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_FALSE(qlibc::clear_name_at(fd.get(), nullptr));
    EXPECT_EQ(ReadAll(dir / "sub/f"), "x");
    // A descriptor that is no directory: the working directory stays.
    const std::string before = Cwd();
    qlibc::unique_fd file(::open((dir / "sub/f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(qlibc::clear_name_at(file.get(), "f"));
    EXPECT_EQ(Cwd(), before);
    EXPECT_EQ(ReadAll(dir / "sub/f"), "x");
}

} // namespace
