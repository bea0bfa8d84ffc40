// The mount point of the boot partitions, made ready where others may write.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"

extern "C" int QUORBootMountPointClear(const char *szMountPoint) {
    if (szMountPoint == nullptr)
        return -1;
    struct stat st;
    if (::lstat(szMountPoint, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        QLOG_ERR("cannot look at the mount point [%s] (%m)", szMountPoint);
        return -1;
    }
    // The system's own directory (made by an earlier run, perhaps with the
    // partition still mounted on it) is used as it is.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
        return 0;
    if (qlibc::clear_name(szMountPoint)) {
        QLOG_ERR("removed what stood at the mount point [%s]", szMountPoint);
        return 0;
    }
    // A mount there is never cleared: it is mounted on as it is.
    if (errno == EBUSY && S_ISDIR(st.st_mode))
        return 0;
    QLOG_ERR("cannot remove what stands at the mount point [%s] (%m)", szMountPoint);
    return -1;
}
