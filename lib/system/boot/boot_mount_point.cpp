// The mount point of the boot partitions, made ready where others may write,
// and the mount on it checked against the mount table.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boot/boot_mount_table.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"

using quor::boot::DeviceOnTop;
using quor::boot::MountLine;
using quor::boot::ReadMounts;

namespace {

// How often an entry of someone else that comes back under the name is
// cleared before the mount point is given up.
constexpr int kClears = 3;

// Whether the directory held by fd has a mount on it: it lies on another
// file system than the directory that holds its name.
bool IsMountRoot(int fd) {
    struct stat self, parent;
    return ::fstat(fd, &self) == 0 && ::fstatat(fd, "..", &parent, 0) == 0 &&
           self.st_dev != parent.st_dev;
}

// Makes the directories above path that are missing (mode 0755). The fixed
// names mounted on lie in directories that only root writes (/tmp, /boot).
void MakeParents(const char *szPath) {
    const std::string path(szPath);
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        (void)::mkdir(path.substr(0, at).c_str(), 0755);
}

} // namespace

extern "C" int QUORBootMountPointReady(const char *szMountPoint) {
    if (szMountPoint == nullptr || *szMountPoint != '/') {
        errno = EINVAL;
        return QUOR_MOUNT_POINT_FAILED;
    }
    for (int clears = 0;; ++clears) {
        // Nothing at the name (or the directories above it missing): it is
        // made, and a failure is one of the making.
        struct stat seen;
        const bool blAbsent = ::lstat(szMountPoint, &seen) != 0 && errno == ENOENT;
        qlibc::own_dir d = qlibc::open_own_dir(szMountPoint, true);
        if (d.fault == qlibc::own_dir_fault::unreadable && d.error == ENOENT && clears == 0) {
            MakeParents(szMountPoint);
            d = qlibc::open_own_dir(szMountPoint, true);
        }
        switch (d.fault) {
        case qlibc::own_dir_fault::none:
            return QUOR_MOUNT_POINT_READY;
        case qlibc::own_dir_fault::others_may_write:
            // The system's own directory: a mount on it (the partition
            // mounted by an earlier run or another program) is used as it
            // is; a bare one that another program made under a permissive
            // umask is put right.
            if (IsMountRoot(d.fd.get()))
                return QUOR_MOUNT_POINT_READY;
            if (qlibc::settle_own_mode(d.fd.get(), 0755)) {
                QLOG_ERR("set the mount point [%s] to mode 0755: others could write it",
                         szMountPoint);
                return QUOR_MOUNT_POINT_READY;
            }
            QLOG_ERR("cannot set the mount point [%s] to mode 0755 (%m)", szMountPoint);
            return QUOR_MOUNT_POINT_FAILED;
        case qlibc::own_dir_fault::unreadable:
            QLOG_ERR("cannot %s the mount point [%s] (%s)", blAbsent ? "make" : "look at",
                     szMountPoint, std::strerror(d.error));
            errno = d.error;
            return blAbsent ? QUOR_MOUNT_POINT_NOT_MADE : QUOR_MOUNT_POINT_FAILED;
        case qlibc::own_dir_fault::absent:
        case qlibc::own_dir_fault::link:
        case qlibc::own_dir_fault::not_directory:
        case qlibc::own_dir_fault::foreign_owner:
            break;
        }
        // Someone else's entry stands at the name (or came back after it was
        // cleared): it goes, never followed, and the name is looked at again.
        if (clears == kClears) {
            QLOG_ERR("what stands at the mount point [%s] came back after %d clears (%s): it is "
                     "not mounted on",
                     szMountPoint, kClears, qlibc::own_dir_fault_text(d.fault));
            errno = EAGAIN;
            return QUOR_MOUNT_POINT_COMES_BACK;
        }
        if (d.fault == qlibc::own_dir_fault::absent)
            continue;
        d.fd.reset();
        if (!qlibc::clear_name(szMountPoint)) {
            const int e = errno;
            QLOG_ERR("cannot remove what stands at the mount point [%s] (%s)", szMountPoint,
                     std::strerror(e));
            errno = e;
            return QUOR_MOUNT_POINT_HELD;
        }
        QLOG_ERR("removed what stood at the mount point [%s]", szMountPoint);
    }
}

extern "C" int QUORBootMountChecked(const char *szDevice, const char *szMountPoint,
                                    int (*pfnMount)(void *pArg), void *pArg) {
    if (szDevice == nullptr || szMountPoint == nullptr || pfnMount == nullptr)
        return -1;
    std::vector<MountLine> before, after;
    if (!ReadMounts(before)) {
        QLOG_ERR("cannot read the mount table (%m): [%s] is not mounted on [%s]", szDevice,
                 szMountPoint);
        return -1;
    }
    if (pfnMount(pArg) != 0)
        return -1;
    struct stat dev;
    const bool blDev = ::stat(szDevice, &dev) == 0 && S_ISBLK(dev.st_mode);
    if (!ReadMounts(after)) {
        QLOG_ERR("cannot read the mount table (%m) after mounting [%s] on [%s]", szDevice,
                 szMountPoint);
        // Without the table, only a mount of the device found at the name
        // is known to be the call's.
        struct stat at;
        if (blDev && ::lstat(szMountPoint, &at) == 0 && S_ISDIR(at.st_mode) &&
            at.st_dev == dev.st_rdev && ::umount2(szMountPoint, UMOUNT_NOFOLLOW) != 0)
            QLOG_ERR("cannot unmount [%s] (%m)", szMountPoint);
        return -1;
    }
    if (blDev && DeviceOnTop(after, dev.st_rdev, szMountPoint))
        return 0;
    QLOG_ERR("the mount table does not show [%s] mounted on [%s]: what the mount made is "
             "unmounted",
             szDevice, szMountPoint);
    // Whatever the call mounted, of the device or at the path, goes again
    // (the latest first), wherever it landed.
    for (auto m = after.rbegin(); m != after.rend(); ++m) {
        bool blNew = true;
        for (const MountLine &b : before)
            blNew = blNew && !(b == *m);
        if (blNew && ((blDev && m->dev == dev.st_rdev) || m->at == szMountPoint) &&
            ::umount2(m->at.c_str(), UMOUNT_NOFOLLOW) != 0)
            QLOG_ERR("cannot unmount [%s] (%m)", m->at.c_str());
    }
    return -1;
}
