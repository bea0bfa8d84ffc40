// A directory of the system's own under a name that others may write beside:
// opened once, judged and put right through its descriptor.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "qlibc/file_io.hpp"

namespace qlibc {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes one ACL of fd; an ACL that is not there, or a file system that has
// none, leaves nothing to remove.
bool RemoveAcl(int fd, const char *name) {
    if (::fremovexattr(fd, name) == 0)
        return true;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// d as a name that cannot be looked at or made, for the cause e (also left
// in errno); nothing of it is held.
own_dir Unreadable(own_dir d, int e) {
    d.fd.reset();
    d.fault = own_dir_fault::unreadable;
    d.error = e;
    errno = e;
    return d;
}

// Opens what stands at path as a directory and judges it.
own_dir Judge(const char *path, int dir_fd) {
    own_dir d;
    d.fd.reset(::openat(dir_fd, path, kOpenFlags));
    if (!d.fd) {
        const int e = errno;
        if (e == ENOENT) {
            d.fault = own_dir_fault::absent;
        } else if ((e == ELOOP || e == ENOTDIR) &&
                   ::fstatat(dir_fd, path, &d.st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A link at the last name, or another kind of entry (a name in
            // the middle that is no directory answers ENOTDIR too, and the
            // look at the whole name then fails below).
            d.fault = S_ISLNK(d.st.st_mode) ? own_dir_fault::link : own_dir_fault::not_directory;
        } else {
            return Unreadable(std::move(d), e);
        }
        errno = e;
        return d;
    }
    if (::fstat(d.fd.get(), &d.st) != 0)
        return Unreadable(std::move(d), errno);
    if (d.st.st_uid != ::geteuid())
        d.fault = own_dir_fault::foreign_owner;
    else if ((d.st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        d.fault = own_dir_fault::others_may_write;
    else
        d.fault = own_dir_fault::none;
    return d;
}

} // namespace

const char *own_dir_fault_text(own_dir_fault fault) {
    switch (fault) {
    case own_dir_fault::none:
        return "it is a directory of this system's own";
    case own_dir_fault::absent:
        return "it does not exist";
    case own_dir_fault::unreadable:
        return "it cannot be looked at";
    case own_dir_fault::link:
        return "it is a symbolic link";
    case own_dir_fault::not_directory:
        return "it is not a directory";
    case own_dir_fault::foreign_owner:
        return "it belongs to another user";
    case own_dir_fault::others_may_write:
        return "others than its owner may write it";
    }
    return "it cannot be used";
}

bool settle_own_mode(int fd, mode_t mode) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    if (!RemoveAcl(fd, "system.posix_acl_access"))
        return false;
    if (S_ISDIR(st.st_mode) && !RemoveAcl(fd, "system.posix_acl_default"))
        return false;
    // After the access ACL: its removal leaves the group bits as its mask was.
    return ::fchmod(fd, mode) == 0;
}

own_dir open_own_dir(const char *path, bool create, int dir_fd) {
    if (path == nullptr || *path == '\0')
        return Unreadable(own_dir{}, EINVAL);
    own_dir d = Judge(path, dir_fd);
    if (d.fault != own_dir_fault::absent || !create)
        return d;
    // Made with no rights for anyone else, whatever the umask or a default
    // ACL of the parent would give, and put right through what was opened.
    const bool blMade = ::mkdirat(dir_fd, path, 0700) == 0;
    if (!blMade && errno != EEXIST)
        return Unreadable(std::move(d), errno);
    d = Judge(path, dir_fd);
    if (!blMade || d.fault != own_dir_fault::none)
        return d; // someone else's entry came back under the name first
    d.made = true;
    if (!settle_own_mode(d.fd.get(), 0755) || ::fstat(d.fd.get(), &d.st) != 0)
        return Unreadable(std::move(d), errno);
    return d;
}

} // namespace qlibc
