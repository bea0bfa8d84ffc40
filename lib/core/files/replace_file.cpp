// Replacing a file through a temp file beside it and a rename, and syncing a
// directory.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "qlibc/file_io.hpp"

namespace qlibc {
namespace {

// Runs cleanup without losing the errno of the failure being reported.
template <class F> void KeepingErrno(F cleanup) {
    int e = errno;
    cleanup();
    errno = e;
}

// unlink and rename inside dirFd; the plain calls for AT_FDCWD, so that a
// caller without a directory descriptor sees the calls it always saw.
int UnlinkIn(int dirFd, const char *name) {
    return dirFd == AT_FDCWD ? ::unlink(name) : ::unlinkat(dirFd, name, 0);
}

int RenameIn(int dirFd, const char *from, const char *to) {
    return dirFd == AT_FDCWD ? ::rename(from, to) : ::renameat(dirFd, from, dirFd, to);
}

// The temp file: the caller's fixed name, or a private one made by mkostemp.
// Fills szTemp with its name; -1 with errno set when it cannot be made.
int CreateTemp(const char *path, const replace_options &options, char *szTemp, std::size_t cb) {
    if (options.temp == nullptr) {
        if (options.dir_fd != AT_FDCWD) {
            errno = EINVAL;
            return -1;
        }
        if (!format_to(szTemp, cb, "%s.XXXXXX", path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        return ::mkostemp(szTemp, O_CLOEXEC);
    }
    if (!format_to(szTemp, cb, "%s", options.temp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A temp of a run that was cut off is stale: start afresh.
    if (UnlinkIn(options.dir_fd, szTemp) != 0 && errno != ENOENT)
        return -1;
    return ::openat(options.dir_fd, szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.temp_mode);
}

// Syncs the directory of path (everything before its last "/") as seen from
// dirFd: dirFd itself for a bare name under a descriptor.
bool SyncDirOf(int dirFd, const char *path) {
    if (std::strchr(path, '/') == nullptr && dirFd != AT_FDCWD)
        return ::fsync(dirFd) == 0;
    const std::string dir = parent_dir(path);
    unique_fd fd(::openat(dirFd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::fsync(fd.get()) == 0;
}

} // namespace

int replace_error_code(replace_step step) {
    switch (step) {
    case replace_step::done:
        return 0;
    case replace_step::create:
        return QLIBC_ERR_OPEN_FAILED;
    case replace_step::rename:
        return QLIBC_ERR_RENAME_FAILED;
    default:
        return QLIBC_ERR_WRITE_FAILED;
    }
}

bool sync_directory(const char *dir, bool follow_link) {
    unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    return fd && ::fsync(fd.get()) == 0;
}

replace_step replace_file(const char *path, const std::function<bool(int fd)> &writer,
                          unsigned flags, const replace_options &options) {
    char szTemp[4096];
    if (path == nullptr) {
        errno = EINVAL;
        return replace_step::create;
    }
    unique_fd fd(CreateTemp(path, options, szTemp, sizeof szTemp));
    if (!fd)
        return replace_step::create;
    const int dirFd = options.dir_fd;
    scope_exit removeTemp([&] { KeepingErrno([&] { UnlinkIn(dirFd, szTemp); }); });
    const struct stat *like = options.like;
    if (!writer(fd.get()))
        return replace_step::write;
    if ((flags & replace_sync_file) && ::fsync(fd.get()) != 0)
        return replace_step::sync;
    if ((flags & replace_keep_owner_mode) && like != nullptr &&
        ::fchown(fd.get(), like->st_uid, like->st_gid) != 0)
        return replace_step::owner;
    // The mode is set before the file takes the target's name, so that the
    // name never shows the new content with the temp file's mode.
    if ((flags & replace_keep_owner_mode) && like != nullptr &&
        ::fchmod(fd.get(), like->st_mode & 07777) != 0)
        return replace_step::mode;
    if ((flags & replace_set_mode) && ::fchmod(fd.get(), options.mode) != 0)
        return replace_step::mode;
    if (::close(fd.release()) != 0)
        return replace_step::close;
    if (RenameIn(dirFd, szTemp, path) != 0)
        return replace_step::rename;
    removeTemp.dismiss();
    if (!(flags & replace_sync_dir))
        return replace_step::done;
    return SyncDirOf(dirFd, path) ? replace_step::done : replace_step::sync_dir;
}

} // namespace qlibc
