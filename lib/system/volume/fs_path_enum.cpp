// Lists the mount points of the mount table that pass a filter.
#include <cstring>
#include <mntent.h>

#include "qlibc/log.h"
#include "quor/volume.h"

namespace {

// A null filter accepts every entry. The prefix is a plain string start, so "/share" also accepts
// "/shares". A mask of 0 ignores the mount options. Otherwise only options beginning "ro" or "rw"
// can pass, and only when the matching mask bit is set.
bool Accepts(const FS_PATH_FILTER *pFilter, const mntent &m) {
    if (pFilter == nullptr)
        return true;
    if (pFilter->szPrefix != nullptr &&
        std::strncmp(m.mnt_dir, pFilter->szPrefix, std::strlen(pFilter->szPrefix)) != 0)
        return false;
    if (pFilter->mask == 0)
        return true;
    if (std::strncmp(m.mnt_opts, "ro", 2) == 0)
        return (pFilter->mask & FS_PATH_FILTER_RO) != 0;
    if (std::strncmp(m.mnt_opts, "rw", 2) == 0)
        return (pFilter->mask & FS_PATH_FILTER_RW) != 0;
    return false;
}

} // namespace

// *ppList must already be allocated, and entries are appended after the items it holds. Append
// failures are not checked, so once the table opens the result is 0.
extern "C" int QUORFSPathEnum(const FS_PATH_FILTER *pFilter, QLIBCSZLIST **ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        QLOG_DEBUG("bad parameter");
        return -1;
    }
    FILE *fp = ::setmntent("/proc/mounts", "re");
    if (fp == nullptr) {
        QLOG_DEBUG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent m{};
    char buf[4096];
    while (::getmntent_r(fp, &m, buf, sizeof buf) != nullptr) {
        if (std::strcmp(m.mnt_type, "aufs") == 0 || !Accepts(pFilter, m))
            continue;
        QLIBCSzListAppend(ppList, m.mnt_dir);
    }
    ::endmntent(fp);
    return 0;
}
