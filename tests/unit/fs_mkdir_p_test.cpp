// Making a directory with its parents, and the failures it reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc.h"
#include "quor/volume.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

using qtest::TempDir;

// stat follows symbolic links, so a link to a directory counts as a directory here. Any stat
// failure, a missing path included, gives false.
bool IsDir(const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each case gets a fresh TempDir, runs its setup there, then creates dir/rel with owner and mode
// left at -1. The stop pointer must point into the same buffer as path, because its prefix is
// rebuilt from path.c_str(). For example, in "file in the middle" the walk stops at the end of
// dir/a/b, since b is a regular file.
TEST(FSMkdirP, WalkOutcomes) {
    const std::string longName(300, 'n');
    struct Case {
        std::string name;
        std::string setup; // shell lines run in the directory first
        std::string rel;   // path below the directory
        int blReplace;
        int iResult;
        int iCode;          // error state on failure
        int iErrno;         // errno on failure
        // The prefix ends before any trailing slash. In "trailing slash" the path is a/b/c/ and
        // the prefix is a/b/c.
        std::string stopAt; // the path below the directory up to the stop pointer
    } cases[] = {
        {"fresh", "true", "a/b/c", 0, 0, 0, 0, "a/b/c"},
        {"trailing slash", "true", "a/b/c/", 0, 0, 0, 0, "a/b/c"},
        {"existing tree", "mkdir -p a/b/c", "a/b/c", 0, 0, 0, 0, "a/b/c"},
        {"link to a directory", "mkdir d && ln -s d l", "l/x", 0, 0, 0, 0, "l/x"},
        {"file in the middle", "mkdir a && echo x > a/b", "a/b/c", 0, -1, QLIBC_ERR_NOT_DIRECTORY,
         ENOTDIR, "a/b"},
        {"file in the middle replaced", "mkdir a && echo x > a/b", "a/b/c", 1, 0, 0, 0, "a/b/c"},
        {"file at the end", "mkdir a && echo x > a/b", "a/b", 0, -1, QLIBC_ERR_FILE_EXISTS, EEXIST,
         "a/b"},
        {"file at the end, trailing slash", "mkdir a && echo x > a/b", "a/b/", 0, -1,
         QLIBC_ERR_FILE_EXISTS, EEXIST, "a/b"},
        {"file at the end replaced", "mkdir a && echo x > a/b", "a/b", 1, 0, 0, 0, "a/b"},
        {"name too long", "true", "a/" + longName + "/c", 0, -1, QLIBC_ERR_MKDIR_FAILED,
         ENAMETOOLONG, "a/" + longName},
    };
    for (const auto &c : cases) {
        TempDir dir;
        // Cases with nothing to prepare run "true", so that system still returns 0. The directory
        // path is single-quoted for the shell.
        ASSERT_EQ(std::system(("cd '" + dir.path + "' && " + c.setup).c_str()), 0);
        std::string path = dir / c.rel;
        const char *szStop = nullptr;
        // Both the library error state and errno are cleared, so that the values checked on
        // failure come from this call alone.
        QLIBCErrorSet(0, nullptr, 0);
        errno = 0;
        // The last three arguments are owner, group and mode, as the root-only test shows. -1
        // leaves each of them alone.
        int iResult = QUORFSMkdirP(path.c_str(), &szStop, c.blReplace, -1, -1, -1);
        int iErrno = errno;
        EXPECT_EQ(iResult, c.iResult) << c.name;
        // The stop pointer is set on success as well as on failure.
        ASSERT_NE(szStop, nullptr) << c.name;
        // The string is built from the pointer range [path start, szStop), so szStop must lie
        // inside path's buffer.
        EXPECT_EQ(std::string(path.c_str(), szStop), dir / c.stopAt) << c.name;
        if (c.iResult == 0) {
            EXPECT_TRUE(IsDir(path)) << c.name;
        } else {
            EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode) << c.name;
            EXPECT_STREQ(QLIBCErrorFileGet(), "fs_mkdir_p") << c.name;
            EXPECT_EQ(iErrno, c.iErrno) << c.name;
            // A failed call leaves nothing directory-shaped at the target. In "file at the end",
            // a/b stays a regular file.
            EXPECT_FALSE(IsDir(path)) << c.name;
        }
    }
}

// The path is 60 levels deep with a trailing slash. A null stop pointer must be accepted.
TEST(FSMkdirP, DeepPathWithoutStopPointer) {
    TempDir dir;
    std::string rel;
    for (int i = 0; i < 60; ++i)
        rel += "level" + std::to_string(i) + "/";
    EXPECT_EQ(QUORFSMkdirP((dir / rel).c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(dir / rel));
}

// Root is needed because the call changes the owner of what it creates.
TEST(FSMkdirP, ModeAndOwnerOfCreatedDirectoriesOnly) {
    QTEST_NEEDS_ROOT();
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "old").c_str(), 0700), 0);
    // The mask is set to 022 so that its effect on the default mode can be seen. The caller's mask
    // is restored at the end.
    mode_t oldMask = ::umask(022);

    // A given mode applies exactly, whatever the creation mask; the mask is
    // restored afterwards.
    EXPECT_EQ(QUORFSMkdirP((dir / "old/new1/new2").c_str(), nullptr, 0, 1234, 5678, 0777), 0);
    // umask returns the previous mask. Getting 022 back shows the call put back the mask it found.
    EXPECT_EQ(::umask(022), 022);
    struct stat st {};
    for (const char *rel : {"old/new1", "old/new1/new2"}) {
        ASSERT_EQ(::stat((dir / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u) << rel;
        EXPECT_EQ(st.st_uid, 1234u) << rel;
        EXPECT_EQ(st.st_gid, 5678u) << rel;
    }
    // Only directories created by the call get the owner and mode. The pre-existing one keeps 0700
    // and the test's own user.
    ASSERT_EQ(::stat((dir / "old").c_str(), &st), 0); // left alone
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Only one of the two given: the other is the process's own.
    EXPECT_EQ(QUORFSMkdirP((dir / "u").c_str(), nullptr, 0, 1234, -1, 0750), 0);
    ASSERT_EQ(::stat((dir / "u").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, ::getegid());

    // Mode -1: 0777 under the mask.
    EXPECT_EQ(QUORFSMkdirP((dir / "m").c_str(), nullptr, 0, -1, -1, -1), 0);
    ASSERT_EQ(::stat((dir / "m").c_str(), &st), 0);
    // With mode -1 the result is 0777 & ~022, which is 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::umask(oldMask);
}

// The calls run inside a sandboxed root, and r captures their syslog output. Both a null path and
// an empty path must fail with QLIBC_ERR_BAD_PARAMETERS. Each must also log its failed condition
// at LOG_ERR; \d+ matches any source line number.
TEST(FSMkdirP, BadArgumentsAreLogged) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    auto r = root.Run([] {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUORFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUORFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    });
    EXPECT_TRUE(r.ok);
    // The patterns are raw regular expressions, so the parentheses, asterisk and dot in the logged
    // condition text are escaped.
    EXPECT_TRUE(r.LoggedLike(
        LOG_ERR, R"(fs_mkdir_p\.cpp:\d+ Invaild Argument \(\(\(void \*\)0\) != szPath\)=\[0\]\n)"))
        << r.Dump();
    EXPECT_TRUE(
        r.LoggedLike(LOG_ERR, R"(fs_mkdir_p\.cpp:\d+ Invaild Argument \(0 != \*szPath\)=\[0\]\n)"))
        << r.Dump();
}

} // namespace
