// Writing key=value files: replacing a key in place, atomic rewrite, and failures that must leave
// the old file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"
#include "qlibc.h"

namespace {

using qtest::DirNames;
using qtest::ReadAll;
using qtest::TempDir;
using qtest::WriteAll;

// Format given as the last argument of QLIBCFileSetKeyValue to write the value between double
// quotes. The cases below show that with a null format the line is written as key=value, and that
// a quoted value still reads back as plain v.
constexpr const char kQuoted[] = "%s=\"%s\"\n";

// Each case writes szBefore, sets the key to "v" and compares the whole file. The table shows the
// rules. The first matching line keeps its own key text. Later lines with the same key are
// dropped. Lines starting with # or ; are never taken for the key, and key matching is
// case-sensitive. A missing key is appended, with a newline added first if the last line lacks
// one. A trailing comment on the rewritten line is not kept.
TEST(FileSetKeyValue, RewritesTheLineOfTheKey) {
    struct Case {
        const char *szBefore;
        const char *szKey;
        const char *szFormat;
        const char *szAfter;
    } cases[] = {
        {"a=1\nk=2\nb=3\n", "k", nullptr, "a=1\nk=v\nb=3\n"},
        {" k =2\n", "k", nullptr, " k =v\n"}, // the file's own key text stays
        {"\"k\"=2\n", "k", nullptr, "\"k\"=v\n"},
        {"==k=2\n", "k", nullptr, "==k=v\n"},
        {"k=1\nx=2\nk=3\n", "k", nullptr, "k=v\nx=2\n"},
        {"#k=1\n;k=1\n", "k", nullptr, "#k=1\n;k=1\nk=v\n"},
        {"a=1", "k", nullptr, "a=1\nk=v\n"},
        {"", "k", nullptr, "k=v\n"},
        {"k\n", "k", nullptr, "k=v\n"},
        {"k", "k", nullptr, "k=v\n"},
        {"k=\n", "k", nullptr, "k=v\n"},
        {"k=1\n", "K", nullptr, "k=1\nK=v\n"},
        {"\n# note\n\nk=1 # x\n\n", "k", nullptr, "\n# note\n\nk=v\n\n"},
        {"extramsg=\"old\"\nother=1\n", "extramsg", kQuoted, "extramsg=\"v\"\nother=1\n"},
        {"a=1\n", "extramsg", kQuoted, "a=1\nextramsg=\"v\"\n"},
    };
    TempDir dir;
    std::string path = dir / "kv";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.szBefore << "] key " << c.szKey);
        ASSERT_TRUE(WriteAll(path, c.szBefore));
        // The call returns 1 in every case: rewriting a line, appending, and filling an empty file
        // all count as success.
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.szKey, "v", c.szFormat), 1);
        EXPECT_EQ(ReadAll(path), c.szAfter);
        char szValue[8];
        // Reading the key back proves that the written line parses as the key with value v, quoted
        // or not. The getter returns 2 for each of these cases.
        EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), c.szKey, szValue, sizeof szValue, 0), 2);
        EXPECT_STREQ(szValue, "v");
        // Any temporary file used for the rewrite must be gone after each call, so the directory
        // must hold only kv.
        EXPECT_EQ(DirNames(dir.path), std::set<std::string>{"kv"}) << "no temporary file left";
    }
}

TEST(FileSetKeyValue, CreatesAMissingFile) {
    TempDir dir;
    // The umask is pinned to 022 so that the 0644 expected below does not depend on the umask the
    // test runner has.
    mode_t old = ::umask(022);
    EXPECT_EQ(QLIBCFileSetKeyValue((dir / "plain").c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(QLIBCFileSetKeyValue((dir / "quoted").c_str(), "extramsg", "a b", kQuoted), 1);
    ::umask(old);
    EXPECT_EQ(ReadAll(dir / "plain"), "k=v\n");
    EXPECT_EQ(ReadAll(dir / "quoted"), "extramsg=\"a b\"\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FileSetKeyValue, KeepsOwnerAndPermissionBits) {
    QTEST_NEEDS_ROOT();
    TempDir dir;
    std::string path = dir / "kv";
    ASSERT_TRUE(WriteAll(path, "a=1\nk=2\nb=3\n"));
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 06751), 0); // set-id bits too: chown must come first
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // The rewritten file must get the old owner and group (1234:5678) and the full mode, including
    // the set-id bits.
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    // The 07777 mask keeps setuid, setgid and sticky in the comparison, so 06751 checks that both
    // set-id bits survive the replacement.
    EXPECT_EQ(after.st_mode & 07777, 06751u);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file is replaced, not written in place";
    EXPECT_EQ(ReadAll(path), "a=1\nk=v\nb=3\n");
}

// Each failure must return -1 and leave the error code given in its case. Afterwards the directory
// must hold only what was made here: no temporary file and no file created at a link's target.
TEST(FileSetKeyValue, FailuresLeaveTheTargetAlone) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(WriteAll(dir / "secret", "x=1\n"));
    // A link at the path is not followed, neither to a file nor dangling.
    ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "planted").c_str(), (dir / "dangling").c_str()), 0);
    struct Case {
        std::string path;
        const char *szKey;
        const char *szValue;
        // The error code expected after -1. The 5001-byte path is longer than Linux's usual
        // 4096-byte path limit, and it must also be reported as an open failure.
        int iCode;
    } cases[] = {
        {dir / "sub", "k", "v", QLIBC_ERR_OPEN_FAILED},
        {dir / "fifo", "k", "v", QLIBC_ERR_OPEN_FAILED}, // and does not block
        {dir / "link", "k", "v", QLIBC_ERR_OPEN_FAILED},
        {dir / "dangling", "k", "v", QLIBC_ERR_OPEN_FAILED},
        {dir / "nodir/kv", "k", "v", QLIBC_ERR_OPEN_FAILED},
        {dir / "secret", nullptr, "v", QLIBC_ERR_BAD_PARAMETERS},
        {dir / "secret", "k", nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {"/" + std::string(5000, 'a'), "k", "v", QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        // The error is cleared before each call so the code read next can only come from that
        // call.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileSetKeyValue(c.path.c_str(), c.szKey, c.szValue, nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
    }
    // A null path also fails; its error code is not checked here.
    EXPECT_EQ(QLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    EXPECT_EQ(ReadAll(dir / "secret"), "x=1\n");
    // The dangling link points at planted, so its absence shows that the link was not followed to
    // create a file.
    EXPECT_EQ(::access((dir / "planted").c_str(), F_OK), -1);
    EXPECT_EQ(DirNames(dir.path),
              (std::set<std::string>{"dangling", "fifo", "link", "secret", "sub"}));
    struct stat st;
    // lstat is used rather than stat, so the check sees the link itself: it is still a symbolic
    // link and was not replaced by a regular file.
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// An existing file that cannot be opened for another reason than its absence
// (here: no descriptor left) must not be taken for a missing one and
// truncated to the single line.
TEST(FileSetKeyValue, ExistingFileIsNeverTruncatedWhenItCannotBeOpened) {
    QTEST_NEEDS_ROOT();
    TempDir dir;
    std::string path = dir / "kv";
    ASSERT_TRUE(WriteAll(path, "a=1\nb=2\n"));
    // Lowering RLIMIT_NOFILE and using up descriptors happen inside Sandbox::Run. The file is
    // checked only after the run returns.
    qtest::Result out = qtest::Sandbox(qtest::Sandbox::View::Host).Run([&] {
        // Use up every descriptor below a tiny limit.
        struct rlimit rl = {16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            FAIL() << "setrlimit failed";
        // Opens /dev/null until open fails. The library's own open then fails for lack of a
        // descriptor while kv still exists.
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        QLIBCErrorSet(0, nullptr, 0);
        // The library must report an open failure rather than taking the file as absent and
        // creating it with the single line.
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPEN_FAILED);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
    EXPECT_EQ(ReadAll(path), "a=1\nb=2\n");
}

// On a full file system: the rewrite fails, the old file stays byte for byte
// and no temporary file is left; creating a new file reports the failure.
TEST(FileSetKeyValue, FullFileSystem) {
    QTEST_NEEDS_ROOT();
    TempDir dir;
    qtest::Sandbox box(qtest::Sandbox::View::Host);
    // A 64 KiB tmpfs over the temporary directory makes it possible to fill the file system.
    box.Tmpfs(dir.path, 64 * 1024);
    qtest::Result out = box.Run([&] {
        // The old file is 8 + 20000 + 5 = 20013 bytes, so a rewrite needs about that much free
        // space again.
        std::string old = "a=1\nk=2\n" + std::string(20000, '#') + "\nz=3\n";
        if (!WriteAll(dir / "kv", old))
            FAIL() << "cannot write the old file";
        // Fill the rest of the file system.
        int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(4096, 'f');
        // Fills with 4096-byte blocks until a write fails. The single-byte loop below then uses up
        // the last part of a block.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);

        QLIBCErrorSet(0, nullptr, 0);
        // The rewrite must fail as a write failure, keep the old bytes and leave only filler and
        // kv.
        EXPECT_EQ(QLIBCFileSetKeyValue((dir / "kv").c_str(), "k", "v", nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_WRITE_FAILED);
        EXPECT_TRUE(ReadAll(dir / "kv") == old);
        EXPECT_TRUE((DirNames(dir.path) == std::set<std::string>{"filler", "kv"}));

        QLIBCErrorSet(0, nullptr, 0);
        std::string big(10000, 'v');
        // A 10000-byte value cannot fit into what is left, so creating a new file must also report
        // a write failure.
        EXPECT_EQ(QLIBCFileSetKeyValue((dir / "new").c_str(), "k", big.c_str(), nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_WRITE_FAILED);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

TEST(FileTouch, CreatesOnlyWhatIsMissing) {
    TempDir dir;
    std::string file = dir / "file";
    ASSERT_TRUE(WriteAll(file, "content"));
    // Both atime and mtime are set to 1000000 seconds, so any time update by the touch would show
    // in st_mtime.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(QLIBCFileTouch(file.c_str()), 0);
    EXPECT_EQ(ReadAll(file), "content");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // An existing file keeps its content and its modification time: the touch creates only what is
    // missing.
    EXPECT_EQ(st.st_mtime, 1000000);

    // A missing file is created as an empty regular file.
    EXPECT_EQ(QLIBCFileTouch((dir / "marker").c_str()), 0);
    ASSERT_EQ(::stat((dir / "marker").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    // A missing parent directory, a directory and a FIFO all fail with -1.
    EXPECT_EQ(QLIBCFileTouch((dir / "nodir/marker").c_str()), -1);
    EXPECT_EQ(QLIBCFileTouch(dir.path.c_str()), -1);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(QLIBCFileTouch((dir / "fifo").c_str()), -1); // without blocking

    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// A link planted at a marker's fixed name must not make the call create (or
// truncate) the file it points to.
TEST(FileTouch, DoesNotFollowAPlantedLink) {
    TempDir dir;
    // marker is a link to a victim that does not exist, so following it would create victim.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "marker").c_str()), 0);
    EXPECT_EQ(QLIBCFileTouch((dir / "marker").c_str()), -1);
    // victim must still not exist after the failed call.
    EXPECT_EQ(::access((dir / "victim").c_str(), F_OK), -1);
}

} // namespace
