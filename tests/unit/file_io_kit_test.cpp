// The I/O kit of the project's own code: a file replaced through a temp file,
// two sources compared chunk by chunk, and the owners of pipes, directory
// streams and malloc blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <libgen.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "sandbox.hpp"

namespace {

using qlibc::replace_step;
using qtest::DirNames;
using qtest::ReadAll;
using qtest::TempDir;
using qtest::WriteAll;

// A writer that writes the text to the descriptor.
auto Writes(const std::string &text) {
    return [text](int fd) { return qlibc::write_all(fd, text.data(), text.size()); };
}

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ReplaceFile, NewContentUnderTheNameAndNoTempLeft) {
    TempDir dir;
    const std::string path = dir / "f";
    // A missing target is made; an existing one is replaced by another file.
    for (const char *text : {"first\n", "second, longer\n"}) {
        struct stat before {};
        bool blExisted = ::stat(path.c_str(), &before) == 0;
        ASSERT_EQ(qlibc::replace_file(path.c_str(), Writes(text),
                                      qlibc::replace_sync_file | qlibc::replace_sync_dir),
                  replace_step::done);
        EXPECT_EQ(ReadAll(path), text);
        EXPECT_EQ(DirNames(dir.path), std::set<std::string>{"f"});
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0600u) << "a private temp file is made with 0600";
        if (blExisted) {
            EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
        }
    }
}

TEST(ReplaceFile, WriterFailureRemovesTheTempAndKeepsTheTarget) {
    TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(WriteAll(path, "old\n"));
    auto failing = [](int fd) {
        (void)qlibc::write_all(fd, "half", 4);
        errno = ENOSPC;
        return false;
    };
    errno = 0;
    EXPECT_EQ(qlibc::replace_file(path.c_str(), failing, qlibc::replace_sync_file),
              replace_step::write);
    EXPECT_EQ(errno, ENOSPC) << "the writer's cause survives the cleanup";
    EXPECT_EQ(ReadAll(path), "old\n");
    EXPECT_EQ(DirNames(dir.path), std::set<std::string>{"f"});

    // A target that is a non-empty directory cannot be renamed over: the temp
    // goes too.
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(dir / "d/x", "x"));
    EXPECT_EQ(qlibc::replace_file((dir / "d").c_str(), Writes("new"), 0), replace_step::rename);
    EXPECT_EQ(DirNames(dir.path), (std::set<std::string>{"d", "f"}));
    // A temp name that does not fit, and a missing directory.
    const std::string longPath = "/" + std::string(5000, 'a');
    EXPECT_EQ(qlibc::replace_file(longPath.c_str(), Writes("x"), 0), replace_step::create);
    EXPECT_EQ(qlibc::replace_file((dir / "none/f").c_str(), Writes("x"), 0), replace_step::create);
}

TEST(ReplaceFile, LinkAtTheTargetIsReplacedNotFollowed) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "victim", "victim\n"));
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "f").c_str()), 0);
    ASSERT_EQ(qlibc::replace_file((dir / "f").c_str(), Writes("new\n"), 0), replace_step::done);
    struct stat st;
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(dir / "f"), "new\n");
    EXPECT_EQ(ReadAll(dir / "victim"), "victim\n");
}

TEST(ReplaceFile, KeepsOwnerAndModeOrSetsTheMode) {
    TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(WriteAll(path, "old"));
    const bool blRoot = ::geteuid() == 0;
    if (blRoot) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), blRoot ? 06751 : 0751), 0); // set-id bits: chown first
    struct stat like;
    ASSERT_EQ(::stat(path.c_str(), &like), 0);
    qlibc::replace_options keep;
    keep.like = &like;
    ASSERT_EQ(
        qlibc::replace_file(path.c_str(), Writes("new"), qlibc::replace_keep_owner_mode, keep),
        replace_step::done);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, like.st_mode & 07777);
    EXPECT_EQ(st.st_uid, like.st_uid);
    EXPECT_EQ(st.st_gid, like.st_gid);
    EXPECT_NE(st.st_ino, like.st_ino);

    qlibc::replace_options set;
    set.mode = 0644;
    ASSERT_EQ(qlibc::replace_file(path.c_str(), Writes("newer"), qlibc::replace_set_mode, set),
              replace_step::done);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadAll(path), "newer");
}

TEST(ReplaceFile, FixedTempNameReplacesAStaleOneAndGoesOnFailure) {
    TempDir dir;
    const std::string path = dir / "f", temp = dir / ".f.new";
    ASSERT_TRUE(WriteAll(dir / "outside", "outside"));
    // A temp of a cut-off run, even a link, is removed without being followed.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), temp.c_str()), 0);
    qlibc::replace_options opt;
    opt.temp = temp.c_str();
    opt.temp_mode = 0640;
    mode_t old = ::umask(022);
    bool blSeen = false;
    auto writer = [&](int fd) {
        struct stat st;
        blSeen = ::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return qlibc::write_all(fd, "new", 3);
    };
    EXPECT_EQ(qlibc::replace_file(path.c_str(), writer, qlibc::replace_sync_file, opt),
              replace_step::done);
    ::umask(old);
    EXPECT_TRUE(blSeen) << "written under the caller's temp name";
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_EQ(ReadAll(dir / "outside"), "outside");
    EXPECT_EQ(DirNames(dir.path), (std::set<std::string>{"f", "outside"}));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(qlibc::replace_file(
                  path.c_str(), [](int) { return false; }, 0, opt),
              replace_step::write);
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_EQ(DirNames(dir.path), (std::set<std::string>{"f", "outside"}));
}

TEST(SameContents, ComparesChunkByChunk) {
    TempDir dir;
    const std::string base = std::string(10000, 'a') + "z";
    std::string lastDiffers = base;
    lastDiffers.back() = 'y';
    ASSERT_TRUE(WriteAll(dir / "a", base));
    ASSERT_TRUE(WriteAll(dir / "same", base));
    ASSERT_TRUE(WriteAll(dir / "last", lastDiffers));
    ASSERT_TRUE(WriteAll(dir / "short", base.substr(0, base.size() - 1)));
    struct Case {
        const char *szOther;
        bool blSame;
        unsigned long long ullAt; // the chunk where they part
    } cases[] = {
        {"same", true, 10001},
        {"last", false, 10000}, // chunks of 1000: the last holds only the last byte
        {"short", false, 10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szOther);
        qlibc::unique_fd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
        qlibc::unique_fd b(::open((dir / c.szOther).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a && b);
        unsigned long long at = 1;
        EXPECT_EQ(qlibc::same_contents(a.get(), b.get(), base.size(), 1000, &at), c.blSame);
        EXPECT_EQ(at, c.ullAt);
    }
    // Only the first `length` bytes count.
    qlibc::unique_fd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    qlibc::unique_fd b(::open((dir / "last").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(qlibc::same_contents(a.get(), b.get(), base.size() - 1, 4096));
}

TEST(SameContents, ReadsThroughTheGivenCallsAndStopsAtAFailure) {
    // A source that hands out a few bytes at a time is read in full; one that
    // fails makes the comparison fail.
    const std::string text = "0123456789abcdef";
    std::size_t posA = 0, posB = 0;
    auto trickle = [&](std::size_t &pos) {
        return [&text, &pos](void *p, std::size_t n) -> ssize_t {
            std::size_t k = std::min<std::size_t>({n, 3, text.size() - pos});
            std::memcpy(p, text.data() + pos, k);
            pos += k;
            return static_cast<ssize_t>(k);
        };
    };
    EXPECT_TRUE(qlibc::same_contents(trickle(posA), trickle(posB), text.size(), 5));
    posA = 0;
    int calls = 0;
    auto failing = [&](void *, std::size_t) -> ssize_t {
        ++calls;
        errno = EIO;
        return -1;
    };
    unsigned long long at = 99;
    EXPECT_FALSE(qlibc::same_contents(trickle(posA), failing, text.size(), 8, &at));
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(calls, 1);
}

// What may stand at a fixed name in /tmp: each is cleared, nothing it leads
// to is touched, and a file of the same name elsewhere stays.
TEST(ClearName, ClearsWhateverStandsThereNeverFollowing) {
    TempDir dir;
    const std::string outside = dir / "outside", name = dir / "name";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(WriteAll(outside + "/keep", "someone's"));
    ASSERT_TRUE(WriteAll(outside + "/name", "a file of the same name elsewhere"));
    struct Case {
        const char *what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"regular file", [&] { ASSERT_TRUE(WriteAll(name, "x")); }},
        {"link to a file",
         [&] { ASSERT_EQ(::symlink((outside + "/keep").c_str(), name.c_str()), 0); }},
        {"link to a directory", [&] { ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent", name.c_str()), 0); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }},
        {"empty directory", [&] { ASSERT_EQ(::mkdir(name.c_str(), 0755), 0); }},
        {"directory tree",
         [&] {
             for (const std::string d : {"", "/a", "/a/b", "/a/b/c", "/z"})
                 ASSERT_EQ(::mkdir((name + d).c_str(), 0700), 0);
             ASSERT_TRUE(WriteAll(name + "/a/b/c/f", "x"));
             ASSERT_TRUE(WriteAll(name + "/a/.hidden", "x"));
             ASSERT_EQ(::mkfifo((name + "/a/b/fifo").c_str(), 0644), 0);
             ASSERT_EQ(::symlink(outside.c_str(), (name + "/a/b/out").c_str()), 0);
             ASSERT_EQ(::symlink(outside.c_str(), (name + "/z/out").c_str()), 0);
             // A directory no one else may enter or write: the run is root.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chmod((name + "/a/b").c_str(), 0), 0);
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        errno = 0;
        EXPECT_TRUE(qlibc::clear_name(name.c_str())) << std::strerror(errno);
        struct stat st;
        EXPECT_NE(::lstat(name.c_str(), &st), 0);
        EXPECT_EQ(DirNames(outside), (std::set<std::string>{"keep", "name"}));
        EXPECT_EQ(ReadAll(outside + "/keep"), "someone's");
        EXPECT_EQ(DirNames(dir.path), std::set<std::string>{"outside"});
    }
}

// A tree far deeper than a path may be long, and wide, goes whole.
TEST(ClearName, ClearsAnyDepth) {
    TempDir dir;
    const std::string name = dir / "deep";
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    qlibc::unique_fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 3000 && fd; ++i) {
        ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0);
        for (const char *f : {"f1", "f2"})
            qlibc::unique_fd(::openat(fd.get(), f, O_WRONLY | O_CREAT, 0644));
        fd = qlibc::unique_fd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
    }
    ASSERT_TRUE(fd);
    fd.reset();
    EXPECT_TRUE(qlibc::clear_name(name.c_str())) << std::strerror(errno);
    EXPECT_EQ(DirNames(dir.path), std::set<std::string>{});
}

// A name whose directory is missing, or is no directory, has nothing to
// clear: the call answers true and changes nothing on the way there.
TEST(ClearName, NameWithoutItsDirectoryHasNothingToClear) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "file", "kept"));
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    for (const std::string &name : {dir / "missing/name", dir / "missing/deeper/name",
                                    dir / "file/name", dir / "dangling/name"}) {
        errno = 0;
        EXPECT_TRUE(qlibc::clear_name(name.c_str())) << name << ": " << std::strerror(errno);
    }
    EXPECT_EQ(DirNames(dir.path), (std::set<std::string>{"file", "dangling"}));
    EXPECT_EQ(ReadAll(dir / "file"), "kept");
}

TEST(ClearName, BadNamesAreRefused) {
    for (const char *bad : {"", "/", "/tmp/.", "/tmp/.."}) {
        errno = 0;
        EXPECT_FALSE(qlibc::clear_name(bad)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    errno = 0;
    EXPECT_FALSE(qlibc::clear_name(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

// A mount at the name or anywhere under it is never crossed: the call fails
// with EBUSY and what the mount holds stays. Both another file system and a
// bind mount of the same one.
TEST(ClearName, NeverCrossesAMountPoint) {
    QTEST_NEEDS_ROOT();
    // The sandbox's own /tmp, in a private mount namespace: nothing of it
    // reaches the machine's.
    qtest::Sandbox box(qtest::Sandbox::View::Host);
    box.Tmpfs("/tmp", 1 << 20);
    auto r = box.Run([] {
        ASSERT_EQ(::mkdir("/tmp/source", 0755), 0);
        ASSERT_TRUE(WriteAll("/tmp/source/inside", "kept"));
        struct Case {
            const char *name, *mount_at;
            bool bind;
        };
        for (const Case &c :
             {Case{"/tmp/m1", "/tmp/m1", false}, Case{"/tmp/m2", "/tmp/m2/a/b", false},
              Case{"/tmp/m3", "/tmp/m3", true}, Case{"/tmp/m4", "/tmp/m4/a/b", true}}) {
            SCOPED_TRACE(c.mount_at);
            std::string made;
            for (std::size_t at = 1; at != std::string::npos;) {
                at = std::string(c.mount_at).find('/', at + 1);
                made = std::string(c.mount_at).substr(0, at);
                ASSERT_TRUE(::mkdir(made.c_str(), 0755) == 0 || errno == EEXIST) << made;
            }
            if (c.bind) {
                ASSERT_EQ(::mount("/tmp/source", c.mount_at, nullptr, MS_BIND, nullptr), 0);
            } else {
                ASSERT_EQ(::mount("tmpfs", c.mount_at, "tmpfs", 0, "size=64k"), 0);
                ASSERT_TRUE(WriteAll(std::string(c.mount_at) + "/inside", "kept"));
            }
            errno = 0;
            EXPECT_FALSE(qlibc::clear_name(c.name));
            EXPECT_EQ(errno, EBUSY);
            EXPECT_EQ(ReadAll(std::string(c.mount_at) + "/inside"), "kept");
            ASSERT_EQ(::umount(c.mount_at), 0);
        }
        EXPECT_EQ(ReadAll("/tmp/source/inside"), "kept");
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// The private temp file: a new regular file under "<dir>/<prefix>" and six
// more characters, with the asked mode whatever the umask, close-on-exec,
// and never what stood at a name before.
TEST(MakeTempFile, NewPrivateFileOfTheAskedMode) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "outside", "someone's"));
    // Names a careless maker would take: a link and a FIFO under the prefix.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "scratch.XXXXXX").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "scratch.").c_str(), 0644), 0);
    const mode_t oldMask = ::umask(0077);
    std::set<std::string> names;
    for (mode_t mode : {mode_t(0600), mode_t(0644)}) {
        qlibc::temp_file made = qlibc::make_temp_file(dir.path.c_str(), "scratch.", mode);
        ASSERT_TRUE(made.fd) << std::strerror(errno);
        const std::string prefix = dir / "scratch.";
        ASSERT_EQ(made.name.size(), prefix.size() + 6) << made.name;
        EXPECT_EQ(made.name.compare(0, prefix.size(), prefix), 0) << made.name;
        // The template's X's are replaced (a random letter may still be an X).
        EXPECT_NE(made.name.substr(prefix.size()), "XXXXXX") << made.name;
        names.insert(made.name);
        struct stat byName, byFd;
        ASSERT_EQ(::lstat(made.name.c_str(), &byName), 0);
        ASSERT_EQ(::fstat(made.fd.get(), &byFd), 0);
        EXPECT_TRUE(S_ISREG(byName.st_mode));
        EXPECT_EQ(byName.st_ino, byFd.st_ino);
        EXPECT_EQ(byName.st_size, 0);
        EXPECT_EQ(byName.st_mode & 07777, mode);
        EXPECT_EQ(::fcntl(made.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Open for reading and writing.
        ASSERT_TRUE(qlibc::write_all(made.fd.get(), "abc", 3));
        char back[3];
        EXPECT_EQ(::pread(made.fd.get(), back, 3, 0), 3);
    }
    ::umask(oldMask);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadAll(dir / "outside"), "someone's");

    // A directory that cannot take the file: nothing made, errno says why.
    qlibc::temp_file none = qlibc::make_temp_file((dir / "missing").c_str(), "scratch.");
    EXPECT_FALSE(none.fd);
    EXPECT_EQ(errno, ENOENT);
}

// open_regular opens a regular file only, never through a link, and never
// waits on a FIFO.
TEST(OpenRegular, OnlyARegularFileItself) {
    TempDir dir;
    const std::string file = dir / "file";
    ASSERT_TRUE(WriteAll(file, "content"));
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
    struct Case {
        const char *name;
        int flags;
        int err; // 0: opens
    };
    const Case cases[] = {
        {"file", O_RDONLY, 0},           {"file", O_RDWR, 0},
        {"link", O_RDONLY, ELOOP},       {"dangling", O_RDONLY, ELOOP},
        {"fifo", O_RDWR, EINVAL},        {"dir", O_RDONLY, EINVAL},
        {"missing", O_RDONLY, ENOENT},   {"file", O_RDWR | O_CREAT, EINVAL},
        {"/dev/null", O_RDONLY, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
        errno = 0;
        qlibc::unique_fd fd = qlibc::open_regular(path.c_str(), c.flags);
        if (c.err != 0) {
            EXPECT_FALSE(fd);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(fd) << std::strerror(errno);
        const int status = ::fcntl(fd.get(), F_GETFL);
        EXPECT_EQ(status & O_NONBLOCK, 0);
        EXPECT_EQ(status & O_ACCMODE, c.flags & O_ACCMODE);
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        char buf[8] = "";
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 7);
    }
    // A FIFO without a writer: an open that waits would never return. The
    // child that tries is given a generous minute before it is killed.
    const std::string fifo = dir / "fifo";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        qlibc::unique_fd fd = qlibc::open_regular(fifo.c_str(), O_RDONLY);
        ::_exit(!fd && errno == EINVAL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // Relative to a directory descriptor.
    qlibc::unique_fd at(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    EXPECT_TRUE(qlibc::open_regular("file", O_RDONLY, at.get()));
    EXPECT_FALSE(qlibc::open_regular("link", O_RDONLY, at.get()));
    EXPECT_EQ(ReadAll(file), "content");
}

TEST(EntryTests, LinksCountOnlyAsThemselves) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "file", "x"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
    struct Case {
        const char *name;
        bool exists, existsFollowed, regular;
    };
    const Case cases[] = {
        {"file", true, true, true},       {"fifo", true, true, false},
        {"link", true, true, false},      {"dangling", true, false, false},
        {"missing", false, false, false}, {".", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        EXPECT_EQ(qlibc::entry_exists(path.c_str()), c.exists);
        EXPECT_EQ(qlibc::entry_exists(path.c_str(), true), c.existsFollowed);
        EXPECT_EQ(qlibc::is_regular_entry(path.c_str()), c.regular);
    }
}

// parent_dir answers as dirname(3) does, for the shapes paths take here;
// where the C library keeps a leading "//" (which POSIX leaves open) it
// answers "/".
TEST(ParentDir, AnswersAsDirname) {
    for (const char *path : {"", "/", "a", "a/", "/a", "/a/b", "a/b", "a//b", "a/b/", "a//b//",
                             "/volume1/upd@te/updater", "./x", "../x/y", "///a/b"}) {
        SCOPED_TRACE(path);
        std::string copy(path);
        EXPECT_EQ(qlibc::parent_dir(path), ::dirname(copy.data()));
    }
    EXPECT_EQ(qlibc::parent_dir("//"), "/");
    EXPECT_EQ(qlibc::parent_dir("//a"), "/");
}

TEST(KitOwners, CloseWhatTheyHold) {
    // A directory stream and a malloc block are let go on destruction.
    int fd = -1;
    {
        qlibc::unique_dir d(::opendir("/"));
        ASSERT_TRUE(d);
        fd = ::dirfd(d.get());
        EXPECT_TRUE(IsOpen(fd));
        qlibc::unique_malloc<char> block(static_cast<char *>(std::malloc(64)));
        ASSERT_TRUE(block);
    }
    EXPECT_FALSE(IsOpen(fd));

    // A pipe of popen: close() answers the program's wait status once.
    qlibc::unique_popen p(::popen("exit 3", "r"));
    ASSERT_TRUE(p);
    fd = ::fileno(p.get());
    EXPECT_EQ(p.close(), 3 << 8);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(p.close(), -1);

    // A pipe of QLIBCProcPopen, closed by its owner's destruction: the child
    // is collected (no zombie left).
    pid_t child = 0;
    {
        qlibc::unique_proc_pipe q(QLIBCProcPopen("/bin/sh", "r", "-c", "echo $$", nullptr));
        ASSERT_TRUE(q);
        char line[32] = "";
        ASSERT_NE(std::fgets(line, sizeof line, q.get()), nullptr);
        child = static_cast<pid_t>(std::atoi(line));
        ASSERT_GT(child, 0);
    }
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace

namespace {

// A POSIX ACL in the kernel's extended-attribute form: owner rwx, the user
// uid rwx, group r-x, mask rwx, others r-x.
std::string AclGranting(uid_t uid) {
    std::string acl;
    auto put32 = [&acl](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            acl.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put32(tag | (static_cast<std::uint32_t>(perm) << 16));
        put32(id);
    };
    put32(2);
    entry(0x01, 7, 0xffffffff); // owner
    entry(0x02, 7, uid);        // a named user
    entry(0x04, 5, 0xffffffff); // group
    entry(0x10, 7, 0xffffffff); // mask
    entry(0x20, 5, 0xffffffff); // others
    return acl;
}

bool HasXattr(const std::string &path, const char *name) {
    return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

} // namespace

// open_own_dir judges what stands at the name through the descriptor it
// keeps, and makes a missing directory the system's own whatever the umask
// or an inherited ACL would give it.
TEST(OpenOwnDir, JudgesWhatStandsThere) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: another user's directory is made with chown";
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "file", "x"));
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "target").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "own").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "users").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "users").c_str(), 1000, 1000), 0);
    struct Case {
        const char *name;
        qlibc::own_dir_fault fault;
        bool held; // the descriptor is kept for the caller to look inside
    } cases[] = {
        {"missing", qlibc::own_dir_fault::absent, false},
        {"file", qlibc::own_dir_fault::not_directory, false},
        {"fifo", qlibc::own_dir_fault::not_directory, false},
        {"link", qlibc::own_dir_fault::link, false},
        {"own", qlibc::own_dir_fault::none, true},
        {"open", qlibc::own_dir_fault::others_may_write, true},
        {"users", qlibc::own_dir_fault::foreign_owner, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qlibc::own_dir d = qlibc::open_own_dir((dir / c.name).c_str(), false);
        EXPECT_EQ(d.fault, c.fault) << qlibc::own_dir_fault_text(d.fault);
        EXPECT_EQ(static_cast<bool>(d.fd), c.held);
        EXPECT_FALSE(d.made);
        if (d.fd) {
            struct stat byName;
            ASSERT_EQ(::lstat((dir / c.name).c_str(), &byName), 0);
            EXPECT_EQ(d.st.st_ino, byName.st_ino);
        }
    }
    // Relative to a directory held open; nothing was changed or followed.
    qlibc::unique_fd at(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(qlibc::open_own_dir("own", false, at.get()).fault, qlibc::own_dir_fault::none);
    EXPECT_EQ(qlibc::open_own_dir("", false).fault, qlibc::own_dir_fault::unreadable);
    EXPECT_EQ(DirNames(dir / "target").size(), 0u);
    struct stat st;
    ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // With create, an entry that stands there is judged as it is, never
    // replaced or made again.
    for (const Case &c : cases) {
        if (std::string(c.name) == "missing")
            continue;
        SCOPED_TRACE(c.name);
        qlibc::own_dir d = qlibc::open_own_dir((dir / c.name).c_str(), true);
        EXPECT_EQ(d.fault, c.fault);
        EXPECT_FALSE(d.made);
    }
}

// A name still leads to what is held only while the same file of the same
// kind stands under it: not after a rename, a replacement, or a link to it.
TEST(StillNamed, AnswersForTheFileHeldNotForTheName) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "held").c_str(), 0755), 0);
    qlibc::unique_fd fd(::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(qlibc::still_named((dir / "held").c_str(), fd.get()));
    qlibc::unique_fd at(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(qlibc::still_named("held", fd.get(), at.get()));
    ASSERT_EQ(::rename((dir / "held").c_str(), (dir / "away").c_str()), 0);
    errno = 0;
    EXPECT_FALSE(qlibc::still_named((dir / "held").c_str(), fd.get()));
    EXPECT_EQ(errno, ENOENT);
    // A link to the very directory held is not the directory.
    ASSERT_EQ(::symlink((dir / "away").c_str(), (dir / "held").c_str()), 0);
    EXPECT_FALSE(qlibc::still_named((dir / "held").c_str(), fd.get()));
    EXPECT_EQ(errno, ESTALE);
    ASSERT_EQ(::unlink((dir / "held").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "held").c_str(), 0755), 0);
    EXPECT_FALSE(qlibc::still_named((dir / "held").c_str(), fd.get()));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_FALSE(qlibc::still_named((dir / "held").c_str(), -1));
}

TEST(OpenOwnDir, MakesItTheSystemsOwnWhateverTheUmaskOrAcl) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "acl").c_str(), 0755), 0);
    const std::string acl = AclGranting(1000);
    const bool blAcl = ::setxattr((dir / "acl").c_str(), "system.posix_acl_default", acl.data(),
                                  acl.size(), 0) == 0;
    const mode_t oldMask = ::umask(0);
    for (const std::string &parent : {dir.path, dir / "acl"}) {
        SCOPED_TRACE(parent);
        const std::string path = parent + "/made";
        qlibc::own_dir d = qlibc::open_own_dir(path.c_str(), true);
        ASSERT_EQ(d.fault, qlibc::own_dir_fault::none) << std::strerror(d.error);
        EXPECT_TRUE(d.made);
        ASSERT_TRUE(d.fd);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, d.st.st_ino);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(d.st.st_mode & 07777, 0755u);
        EXPECT_FALSE(HasXattr(path, "system.posix_acl_default"));
        EXPECT_FALSE(HasXattr(path, "system.posix_acl_access"));
        // What is made in it later inherits no one else's rights.
        qlibc::unique_fd f(::openat(d.fd.get(), "saved", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f);
        EXPECT_FALSE(HasXattr(path + "/saved", "system.posix_acl_access"));
    }
    ::umask(oldMask);
    if (!blAcl)
        GTEST_SKIP() << "this file system takes no ACL: only the umask was tried";
}

// settle_own_mode takes away every right of others on a file or directory
// of the caller's own: the mode bits, an access ACL and a default ACL.
TEST(OpenOwnDir, SettleTakesOthersRightsAway) {
    TempDir dir;
    ASSERT_TRUE(WriteAll(dir / "file", "x"));
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "sub").c_str(), 0777), 0);
    const std::string acl = AclGranting(1000);
    const bool blAcl = ::setxattr((dir / "file").c_str(), "system.posix_acl_access", acl.data(),
                                  acl.size(), 0) == 0 &&
                       ::setxattr((dir / "sub").c_str(), "system.posix_acl_default", acl.data(),
                                  acl.size(), 0) == 0;
    for (const char *name : {"file", "sub"}) {
        SCOPED_TRACE(name);
        qlibc::unique_fd fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const mode_t mode = std::string(name) == "file" ? 0644 : 0755;
        ASSERT_TRUE(qlibc::settle_own_mode(fd.get(), mode)) << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_FALSE(HasXattr(dir / name, "system.posix_acl_access"));
        EXPECT_FALSE(HasXattr(dir / name, "system.posix_acl_default"));
    }
    if (!blAcl)
        GTEST_SKIP() << "this file system takes no ACL: only the mode bits were tried";
}
