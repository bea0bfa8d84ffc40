// The mount table as the boot mounts read it (/proc/self/mountinfo), and the
// mount that a path leads to. Internal.
#ifndef QUOR_BOOT_MOUNT_TABLE_HPP
#define QUOR_BOOT_MOUNT_TABLE_HPP

#include <string>
#include <sys/types.h>
#include <vector>

namespace quor::boot {

// One line of the mount table.
struct MountLine {
    std::string id;   // the mount's number
    dev_t dev = 0;    // the file system's device
    std::string root; // the directory of that file system mounted
    std::string at;   // where, as this process names it
    bool operator==(const MountLine &o) const {
        return id == o.id && dev == o.dev && root == o.root && at == o.at;
    }
};

// The mount table in its order (a later mount at a path lies over an earlier
// one); false with errno set when it cannot be read.
bool ReadMounts(std::vector<MountLine> &lines);

// Whether the name szMountPoint leads to the whole file system of the block
// device numbered dev: the last mount at that path in lines is that device's
// with its root "/", and the directory at the name (never a link) lies on it.
// A file system that only names the device as its source, or a bind mount of
// a directory inside it, is not.
bool DeviceOnTop(const std::vector<MountLine> &lines, dev_t dev, const char *szMountPoint);

} // namespace quor::boot

#endif
