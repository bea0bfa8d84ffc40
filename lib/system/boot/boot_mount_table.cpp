// The mount table of the boot mounts: read from /proc/self/mountinfo, and
// asked which file system a mount point leads to.
#include "boot/boot_mount_table.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "qlibc/cxx.hpp"
#include "quor/boot.h"

namespace quor::boot {

namespace {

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

} // namespace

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

bool DeviceOnTop(const std::vector<MountLine> &lines, dev_t dev, const char *szMountPoint) {
    // The last mount at the path is the one its name leads to.
    const MountLine *top = nullptr;
    for (const MountLine &m : lines) {
        if (m.at == szMountPoint)
            top = &m;
    }
    struct stat at;
    return top != nullptr && top->dev == dev && top->root == "/" &&
           ::lstat(szMountPoint, &at) == 0 && S_ISDIR(at.st_mode) && at.st_dev == dev;
}

} // namespace quor::boot

extern "C" int QUORBootMountedAt(const char *szDevice, const char *szMountPoint) {
    if (szDevice == nullptr || szMountPoint == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat dev;
    if (::stat(szDevice, &dev) != 0)
        return -1;
    if (!S_ISBLK(dev.st_mode)) {
        errno = ENOTBLK;
        return -1;
    }
    std::vector<quor::boot::MountLine> lines;
    if (!quor::boot::ReadMounts(lines))
        return -1;
    return quor::boot::DeviceOnTop(lines, dev.st_rdev, szMountPoint) ? 1 : 0;
}
