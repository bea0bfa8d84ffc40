// Whether a name still leads to the file held open under it.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "qlibc/file_io.hpp"

namespace qlibc {

bool still_named(const char *path, int fd, int dir_fd) {
    struct stat named, held;
    if (path == nullptr || fd < 0) {
        errno = EINVAL;
        return false;
    }
    if (::fstatat(dir_fd, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &held) != 0)
        return false;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
        (named.st_mode & S_IFMT) != (held.st_mode & S_IFMT)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

} // namespace qlibc
