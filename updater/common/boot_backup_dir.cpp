// The check of the boot backup directory before anything is saved in it or
// taken from it.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/update_dir.hpp"
#include "qlibc/log.h"

namespace updt {

bool BootBackupDirUsable(bool blMayBeAbsent) {
    char dir[4096];
    if (!BootBackupPath(dir, sizeof dir)) {
        QLOG_ERR("the path of %s does not fit", kBootBackupDirName);
        return false;
    }
    struct stat st;
    if (::lstat(dir, &st) != 0) {
        if (errno == ENOENT && blMayBeAbsent)
            return true;
        QLOG_ERR("cannot look at [%s], errno = %d", dir, errno);
        return false;
    }
    // Anyone who may write the volume's root may put a link or a directory of
    // their own under the name: saved images would go where it leads, and
    // what it holds would be taken for the old boot images.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        QLOG_ERR("[%s] is not a directory of this system's own (a link, another kind of entry, "
                 "or a directory that others own or may write): refused",
                 dir);
        return false;
    }
    return true;
}

} // namespace updt
