// The look at a directory of the run's own.
#include "common/own_dir.hpp"

#include <cerrno>
#include <unistd.h>

namespace updt {

// The checks run in a fixed order and the first that fails decides: a name that is both a link and
// another user's is reported as a link. lstat does not follow a link at the end of szPath, so st
// describes the name itself and is filled only when lstat succeeded.
OwnDirFault CheckOwnDirectory(const char *szPath, struct stat &st) {
    if (::lstat(szPath, &st) != 0)
        return errno == ENOENT ? OwnDirFault::absent : OwnDirFault::unreadable;
    if (S_ISLNK(st.st_mode))
        return OwnDirFault::link;
    if (!S_ISDIR(st.st_mode))
        return OwnDirFault::not_directory;
    // The owner is compared with the effective user id, not the real one.
    if (st.st_uid != ::geteuid())
        return OwnDirFault::foreign_owner;
    // Only the group and other write bits refuse the directory; read or execute bits for others,
    // and the owner's own bits, are allowed.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return OwnDirFault::others_may_write;
    return OwnDirFault::none;
}

const char *OwnDirFaultText(OwnDirFault fault) {
    switch (fault) {
    case OwnDirFault::none:
        return "it is a directory of this system's own";
    case OwnDirFault::absent:
        return "it does not exist";
    case OwnDirFault::unreadable:
        return "it cannot be looked at";
    case OwnDirFault::link:
        return "it is a symbolic link";
    case OwnDirFault::not_directory:
        return "it is not a directory";
    case OwnDirFault::foreign_owner:
        return "it belongs to another user";
    case OwnDirFault::others_may_write:
        return "others than its owner may write it";
    }
    // The switch names every enumerator, so this is reached only for a value outside them, such as
    // an integer cast to OwnDirFault.
    return "it cannot be used";
}

} // namespace updt
