// The mount point of the boot partitions, made ready where others may write,
// and the mount on it checked against the mount table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"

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

// One line of the mount table (/proc/self/mountinfo).
struct MountLine {
    std::string id;   // the mount's number
    dev_t dev = 0;    // the file system's device
    std::string root; // the directory of that file system mounted
    std::string at;   // where, as this process names it
    bool operator==(const MountLine &o) const {
        return id == o.id && dev == o.dev && root == o.root && at == o.at;
    }
};

// A field of the table, with its octal escapes (\040 for a blank...) undone.
std::string Unescape(const char *s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' &&
            s[3] >= '0' && s[3] <= '7') {
            out += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

// The mount table in its order (a later mount at a path lies over an earlier
// one); false when it cannot be read.
bool ReadMounts(std::vector<MountLine> &lines) {
    lines.clear();
    qlibc::unique_file table(std::fopen("/proc/self/mountinfo", "re"));
    if (!table)
        return false;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, table.get()) != nullptr) {
        char id[32], root[4096], at[4096];
        unsigned major = 0, minor = 0;
        if (std::sscanf(buf, "%31s %*s %u:%u %4095s %4095s", id, &major, &minor, root, at) != 5)
            continue;
        lines.push_back({id, ::makedev(major, minor), Unescape(root), Unescape(at)});
    }
    return !std::ferror(table.get());
}

} // namespace

extern "C" int QUORBootMountPointReady(const char *szMountPoint) {
    if (szMountPoint == nullptr || *szMountPoint != '/')
        return -1;
    for (int clears = 0;; ++clears) {
        qlibc::own_dir d = qlibc::open_own_dir(szMountPoint, true);
        if (d.fault == qlibc::own_dir_fault::unreadable && d.error == ENOENT && clears == 0) {
            MakeParents(szMountPoint);
            d = qlibc::open_own_dir(szMountPoint, true);
        }
        switch (d.fault) {
        case qlibc::own_dir_fault::none:
            return 0;
        case qlibc::own_dir_fault::others_may_write:
            // The system's own directory: a mount on it (the partition
            // mounted by an earlier run or another program) is used as it
            // is; a bare one that another program made under a permissive
            // umask is put right.
            if (IsMountRoot(d.fd.get()))
                return 0;
            if (qlibc::settle_own_mode(d.fd.get(), 0755)) {
                QLOG_ERR("set the mount point [%s] to mode 0755: others could write it",
                         szMountPoint);
                return 0;
            }
            QLOG_ERR("cannot set the mount point [%s] to mode 0755 (%m)", szMountPoint);
            return -1;
        case qlibc::own_dir_fault::unreadable:
            QLOG_ERR("cannot look at the mount point [%s] (%s)", szMountPoint,
                     std::strerror(d.error));
            return -1;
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
            return -1;
        }
        if (d.fault == qlibc::own_dir_fault::absent)
            continue;
        d.fd.reset();
        if (!qlibc::clear_name(szMountPoint)) {
            QLOG_ERR("cannot remove what stands at the mount point [%s] (%m)", szMountPoint);
            return -1;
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
    // The last mount at the path is the one its name leads to.
    const MountLine *top = nullptr;
    for (const MountLine &m : after) {
        if (m.at == szMountPoint)
            top = &m;
    }
    if (blDev && top != nullptr && top->dev == dev.st_rdev && top->root == "/")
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
