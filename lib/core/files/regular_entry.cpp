// Opening and testing names that others may write, never through a link.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/file_io.hpp"

namespace qlibc {

unique_fd open_regular(const char *path, int flags, int dir_fd) {
    if (path == nullptr || (flags & O_CREAT) != 0) {
        errno = EINVAL;
        return unique_fd();
    }
    unique_fd fd(::openat(dir_fd, path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return unique_fd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return unique_fd();
    }
    // O_NONBLOCK only kept the open from waiting on a FIFO; the caller reads
    // and writes a regular file the plain way.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return unique_fd();
    return fd;
}

bool entry_exists(const char *path, bool follow_link) {
    if (follow_link)
        return ::access(path, F_OK) == 0;
    struct stat st;
    return ::lstat(path, &st) == 0;
}

bool is_regular_entry(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace qlibc
