// Describes mounted file systems: type, mount state, size and free space.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/statfs.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/volume.h"

namespace {

// Canonical names, indexed by the FS_TYPE value plus 2.
constexpr char kFSTypeNames[23][32] = {
    "ext2",
    "exfat",
    "vfat",
    "ext3",
    "ext4",
    "btrfs",
    "",
    "ntfs",
    "cifs",
    "hfsplus",
    "iso9660",
    "udf",
    "glusterfs",
    "ubifs",
    "gvfs",
    "",
    "nfs",
    "",
    "",
    "",
    "exfat",
    "ext2",
    "fuse.quorneltvfs",
};

constexpr const char *FSTypeName(int type) {
    return kFSTypeNames[type + 2];
}

struct Magic {
    uint32_t magic;
    int type;
};

constexpr Magic kMagics[] = {
    {0x4D44, FS_TYPE_VFAT},      {0xEF53, FS_TYPE_EXT3},     {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS}, {0x5346544E, FS_TYPE_NTFS}, {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},   {0x9660, FS_TYPE_ISO9660},  {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS}, {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

// The type of one mount: by its type name, then by the magic number of its
// statistics; -1 when no rule knows it.
int Classify(const char *szType, uint32_t magic) {
    if (std::strcmp(szType, "ext4") == 0)
        return FS_TYPE_EXT4;
    if (std::strcmp(szType, "fuse.glusterfs") == 0)
        return FS_TYPE_GLUSTERFS;
    if (std::strcmp(szType, "fuse.gvfsd-fuse") == 0)
        return FS_TYPE_GVFS;
    if (std::strcmp(szType, FSTypeName(FS_TYPE_QUORNELTVFS)) == 0)
        return FS_TYPE_QUORNELTVFS;
    if (std::strcmp(szType, "fuseblk.ntfs") == 0 || std::strcmp(szType, "fuse.ntfs") == 0)
        return FS_TYPE_NTFS;
    for (const Magic &m : kMagics)
        if (m.magic == magic)
            return m.type;
    return -1;
}

// The record of one mount-table entry for a path of the caller's list, or
// NULL when its statistics cannot be read or its type is unknown. Sets
// blNoMemory when the record cannot be allocated.
FS_INFO *Describe(const char *szPath, const mntent &m, bool &blNoMemory) {
    qlibc::unique_malloc<FS_INFO> pInfo(static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO))));
    if (!pInfo) {
        QLOG_ERR("Failed to calloc for %s", szPath);
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        blNoMemory = true;
        return nullptr;
    }
    qlibc::copy_cut(pInfo->szMountPoint, sizeof pInfo->szMountPoint, szPath);
    qlibc::copy_cut(pInfo->szDevice, sizeof pInfo->szDevice, m.mnt_fsname);
    pInfo->iMountState =
        (std::strncmp(m.mnt_opts, "ro", 2) == 0 || std::strstr(m.mnt_opts, "corrupt") != nullptr)
            ? FS_MOUNT_RO
            : FS_MOUNT_RW;
    // The statistics of the path itself: a mount point longer than the
    // record's field must not be looked up cut.
    struct statfs st {};
    if (::statfs(szPath, &st) != 0) {
        QLOG_ERR("Failed to statfs %s", pInfo->szMountPoint);
        return nullptr;
    }
    pInfo->ullAvailBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    pInfo->ullTotalBytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    pInfo->ullFreeInodes = st.f_ffree;
    pInfo->ullTotalInodes = st.f_files;
    pInfo->iFSType = Classify(m.mnt_type, static_cast<uint32_t>(st.f_type));
    if (pInfo->iFSType < 0)
        return nullptr;
    return pInfo.release();
}

} // namespace

extern "C" void QUORFSInfoFree(FS_INFO *pInfo) {
    std::free(pInfo);
}

extern "C" int FSInfoGetAll(QLIBCSZLIST *pList, FS_INFO ***pppInfo) {
    if (pList == nullptr || pppInfo == nullptr) {
        QLOG_ERR("null input found in FSInfoGetAll()");
        if (pppInfo != nullptr)
            *pppInfo = nullptr;
        return -1;
    }
    *pppInfo = nullptr;
    qlibc::unique_file table(::setmntent("/proc/mounts", "re"));
    if (!table) {
        QLOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int nItem = pList->nItem;
    // One slot per item; an empty list still gets an array (without slots).
    auto **rgpInfo = static_cast<FS_INFO **>(
        std::calloc(nItem > 0 ? static_cast<std::size_t>(nItem) : 1, sizeof(FS_INFO *)));
    if (rgpInfo == nullptr) {
        QLOG_ERR("Failed to calloc for FS_INFO pointer array");
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    mntent m{};
    char buf[4096];
    int idx = 0; // where the search of the list resumes
    while (::getmntent_r(table.get(), &m, buf, sizeof buf) != nullptr) {
        if (std::strcmp(m.mnt_type, "aufs") == 0)
            continue;
        int found = -1;
        for (int k = 0; k < nItem; ++k) {
            int i = (idx + k) % nItem;
            const char *szItem = QLIBCSzListGet(pList, i);
            if (szItem != nullptr && std::strcmp(szItem, m.mnt_dir) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0)
            continue;
        idx = found;

        bool blNoMemory = false;
        FS_INFO *pInfo = Describe(QLIBCSzListGet(pList, found), m, blNoMemory);
        if (blNoMemory) {
            for (int i = 0; i < nItem; ++i)
                QUORFSInfoFree(rgpInfo[i]);
            std::free(rgpInfo);
            return -1;
        }
        // A later entry for the same mount point (mounted over the earlier
        // one) decides.
        QUORFSInfoFree(rgpInfo[found]);
        rgpInfo[found] = pInfo;
    }
    table.reset();

    int nFound = 0;
    for (int i = 0; i < nItem; ++i)
        nFound += rgpInfo[i] != nullptr ? 1 : 0;
    *pppInfo = rgpInfo;
    return nFound;
}

extern "C" int QUORFSInfoGet(const char *szMountPoint, FS_INFO **ppInfo) {
    if (szMountPoint == nullptr || ppInfo == nullptr) {
        QLOG_ERR("bad parameter");
        return -1;
    }
    QLIBCSZLIST *pList = QLIBCSzListAlloc(1024);
    if (pList == nullptr)
        return -1;
    qlibc::scope_exit freeList([&] { QLIBCSzListFree(pList); });
    if (QLIBCSzListAppend(&pList, szMountPoint) < 0)
        return -1;
    FS_INFO **rgpInfo = nullptr;
    int ret = FSInfoGetAll(pList, &rgpInfo);
    if (rgpInfo == nullptr) {
        QLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return ret;
    }
    *ppInfo = rgpInfo[0];
    std::free(rgpInfo);
    return ret;
}
