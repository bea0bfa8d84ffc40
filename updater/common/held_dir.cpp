// The operations of a backup directory held open.
#include "common/held_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/file_io.hpp"

namespace updt {

HeldDir HeldDir::Look(const std::string &path) {
    // An empty path gives an empty HeldDir with errno ENOENT. Otherwise a failed open leaves
    // open's errno.
    if (path.empty()) {
        errno = ENOENT;
        return {};
    }
    qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return {};
    return HeldDir(std::move(fd), path);
}

qlibc::unique_fd HeldDir::OpenFile(const std::string &name, int flags) const {
    return qlibc::open_regular(name.c_str(), flags, fd_.get());
}

bool HeldDir::StatAt(const std::string &name, struct stat &st) const {
    // With AT_SYMLINK_NOFOLLOW, a link is reported as the link itself, not its target.
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int HeldDir::Unlink(const std::string &name) const {
    // Flags 0 make unlinkat refuse a directory, so only non-directories are removed.
    return ::unlinkat(fd_.get(), name.c_str(), 0);
}

bool HeldDir::Sync() const {
    return ::fsync(fd_.get()) == 0;
}

bool HeldDir::StillNamed() const {
    return qlibc::still_named(path_.c_str(), fd_.get());
}

} // namespace updt
