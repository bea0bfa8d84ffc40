// Mounted file systems: free space, the file-system record of a path and the enumeration of all
// mounts, in the sandbox's own root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "qlibc.h"
#include "quor/volume.h"
#include "sandbox.hpp"
#include "texts.hpp"

namespace {

using qtest::Items;

// The int 1 << 20 is widened to unsigned long long, so multiples such as 16 * kMiB do not
// overflow.
constexpr unsigned long long kMiB = 1 << 20;

// The temporary stream is destroyed at the end of the statement. The data is then written before
// the next free-space reading.
void WriteBytes(const std::string &path, std::size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST(FSGetFSAvailSize, ExactFreeBytesOfAVolume) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    // Sized tmpfs mounts make free space exact: 4 MiB and 16 MiB until data is written.
    root.Tmpfs("volume1", 4 * kMiB);
    root.Tmpfs("volume2", 16 * kMiB);
    auto r = root.Run([] {
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1"), 4 * kMiB);
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume2"), 16 * kMiB);
        WriteBytes("/volume1/file", 1 * kMiB);
        // A 1 MiB file on tmpfs takes exactly 1 MiB, leaving 3 MiB.
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1"), 3 * kMiB);
        // Any path on the file system answers for it.
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume1/file"), 3 * kMiB);
        // Failures read as a full file system.
        EXPECT_EQ(QUORFSGetFSAvailSize("/volume9"), 0u);
        EXPECT_EQ(QUORFSGetFSAvailSize(nullptr), 0u);
    });
    EXPECT_TRUE(r.ok);
    // Exactly one log line is expected, from the null argument; the missing path yields 0 without
    // a log.
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(fs_get_fs_avail_size\.cpp\(\d+\)bad parameter)"))
        << r.Dump();
}

// Real mounts: the figures of the record are those of the file system.
TEST(FSInfoGet, RecordOfAMountedVolume) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    // Host programs are needed for the mkdir and mount run through std::system below.
    root.HostPrograms();
    root.RealProc();
    // With nr_inodes=1000, the total inode count is exact. The root directory and the one file use
    // two inodes, leaving 998.
    root.Tmpfs("volume1", 8 * kMiB, "nr_inodes=1000");
    // Mounted read-only with a 2 MiB size, so the record must report the read-only state and 2 MiB
    // total.
    root.Mount("volume2", "tmpfs", "size=2097152", MS_RDONLY);
    root.BlockImage("dev/md0", 4);
    auto r = root.Run([] {
        WriteBytes("/volume1/file", 1 * kMiB);
        FS_INFO *pInfo = nullptr;
        ASSERT_EQ(QUORFSInfoGet("/volume1", &pInfo), 1);
        ASSERT_NE(pInfo, nullptr);
        EXPECT_STREQ(pInfo->szMountPoint, "/volume1");
        EXPECT_STREQ(pInfo->szDevice, "tmpfs");
        EXPECT_EQ(pInfo->ullTotalBytes, 8 * kMiB);
        EXPECT_EQ(pInfo->ullAvailBytes, 7 * kMiB);
        EXPECT_EQ(pInfo->iMountState, FS_MOUNT_RW);
        EXPECT_EQ(pInfo->iFSType, FS_TYPE_EXT3); // tmpfs counts as ext3
        EXPECT_EQ(pInfo->ullTotalInodes, 1000u);
        EXPECT_EQ(pInfo->ullFreeInodes, 998u); // the root directory and the file
        QUORFSInfoFree(pInfo);

        pInfo = nullptr;
        ASSERT_EQ(QUORFSInfoGet("/volume2", &pInfo), 1);
        EXPECT_EQ(pInfo->iMountState, FS_MOUNT_RO);
        EXPECT_EQ(pInfo->ullTotalBytes, 2 * kMiB);
        QUORFSInfoFree(pInfo);

        // An ext2 image: the ext family's magic.
        ASSERT_EQ(std::system("mkdir /tmpRoot && mount /dev/md0 /tmpRoot"), 0);
        pInfo = nullptr;
        ASSERT_EQ(QUORFSInfoGet("/tmpRoot", &pInfo), 1);
        EXPECT_STREQ(pInfo->szDevice, "/dev/md0");
        EXPECT_EQ(pInfo->iFSType, FS_TYPE_EXT3);
        EXPECT_EQ(pInfo->iMountState, FS_MOUNT_RW);
        QUORFSInfoFree(pInfo);

        // Not a mount point: a directory below one, a missing path.
        for (const char *szPath : {"/volume1/sub", "/volume1/file", "/nowhere", "/volume"}) {
            // Set to a non-null value first, so the check proves the call writes nullptr when it
            // returns 0.
            pInfo = reinterpret_cast<FS_INFO *>(0x1);
            // "/volume" is a prefix of "/volume1" but not a mount point, so matching is on the
            // whole path. Each of these cases returns 0 without a log line.
            EXPECT_EQ(QUORFSInfoGet(szPath, &pInfo), 0) << szPath;
            EXPECT_EQ(pInfo, nullptr) << szPath;
        }
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

// A mount table of the test's own, over real directories of the root (whose
// file system has the ext family's magic).
constexpr const char kTable[] = "rootfs / rootfs rw 0 0\n"
                                "/dev/a /a ext4 rw,relatime 0 0\n"
                                "gvfsd-fuse /b fuse.gvfsd-fuse rw,nosuid 0 0\n"
                                "srv:/g /c fuse.glusterfs rw 0 0\n"
                                "vfs /d fuse.quorneltvfs rw 0 0\n"
                                "/dev/e /e fuseblk.ntfs rw 0 0\n"
                                "/dev/f /f fuse.ntfs rw 0 0\n"
                                "/dev/g /g ext3 rw,errors=corrupt 0 0\n"
                                "/dev/h /h ext3 ro,relatime 0 0\n"
                                "none /i aufs rw 0 0\n"
                                "/dev/j /j ext3 rw,relatime 0 0\n"
                                "/dev/missing /missing ext3 rw 0 0\n"
                                "/dev/p1 /p ext4 rw 0 0\n"
                                "proc /p proc rw 0 0\n"
                                "/dev/k1 /k ext3 rw 0 0\n"
                                "gvfsd-fuse /k fuse.gvfsd-fuse rw 0 0\n"
                                "/dev/sp\\040ace /with\\040blank ext3 rw 0 0\n";

// The request order decides the result order: rgpInfo[i] answers the i-th path of the list. Paths
// without a record get nullptr, and n counts only the records.
TEST(FSInfoGetAll, ClassifiesEachEntryOnItsOwn) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile("proc/mounts", kTable);
    for (const char *d : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "with blank"})
        root.Mkdir(d);
    // /p appears twice in the table, last as proc. Only the last entry for a mount point is used,
    // and proc's magic matches no rule, so /p gets no record.
    root.Mount("p", "proc"); // a file system whose magic no rule knows
    auto r = root.Run([] {
        struct Want {
            const char *szPath;
            const char *szDevice; // nullptr: no record
            int iType;
            int iState;
        } const want[] = {
            {"/j", "/dev/j", FS_TYPE_EXT3, FS_MOUNT_RW},
            {"/a", "/dev/a", FS_TYPE_EXT4, FS_MOUNT_RW},
            {"/b", "gvfsd-fuse", FS_TYPE_GVFS, FS_MOUNT_RW},
            {"/c", "srv:/g", FS_TYPE_GLUSTERFS, FS_MOUNT_RW},
            {"/d", "vfs", FS_TYPE_QUORNELTVFS, FS_MOUNT_RW},
            {"/e", "/dev/e", FS_TYPE_NTFS, FS_MOUNT_RW},
            {"/f", "/dev/f", FS_TYPE_NTFS, FS_MOUNT_RW},
            {"/g", "/dev/g", FS_TYPE_EXT3, FS_MOUNT_RO}, // "corrupt" anywhere
            {"/h", "/dev/h", FS_TYPE_EXT3, FS_MOUNT_RO},
            {"/i", nullptr, 0, 0},                           // aufs entries are skipped
            {"/missing", nullptr, 0, 0},                     // no statistics
            {"/p", nullptr, 0, 0},                           // its last entry has an unknown magic
            {"/k", "gvfsd-fuse", FS_TYPE_GVFS, FS_MOUNT_RW}, // mounted over
            {"/with blank", "/dev/sp ace", FS_TYPE_EXT3, FS_MOUNT_RW},
            {"/notmounted", nullptr, 0, 0},
            {"/", "rootfs", FS_TYPE_EXT3, FS_MOUNT_RW},
        };
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        for (const Want &w : want)
            ASSERT_GE(QLIBCSzListAppend(&pList, w.szPath), 0);
        FS_INFO **rgpInfo = nullptr;
        // Clearing the error first lets the check after the call show that the per-path failures
        // set no error code.
        QLIBCErrorSet(0, nullptr, 0);
        int n = FSInfoGetAll(pList, &rgpInfo);
        ASSERT_NE(rgpInfo, nullptr);
        int nWant = 0;
        for (std::size_t i = 0; i < std::size(want); ++i) {
            const Want &w = want[i];
            FS_INFO *p = rgpInfo[i];
            if (w.szDevice == nullptr) {
                EXPECT_EQ(p, nullptr) << w.szPath;
                continue;
            }
            ++nWant;
            ASSERT_NE(p, nullptr) << w.szPath;
            EXPECT_STREQ(p->szMountPoint, w.szPath);
            EXPECT_STREQ(p->szDevice, w.szDevice) << w.szPath;
            EXPECT_EQ(p->iFSType, w.iType) << w.szPath;
            EXPECT_EQ(p->iMountState, w.iState) << w.szPath;
            EXPECT_GT(p->ullTotalBytes, 0u) << w.szPath;
            // Each record is freed with QUORFSInfoFree, and the array itself with std::free.
            QUORFSInfoFree(p);
        }
        EXPECT_EQ(n, nWant);
        EXPECT_EQ(QLIBCErrorCodeGet(), 0); // failures of single paths only log
        std::free(rgpInfo);
        QLIBCSzListFree(pList);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    // Of all the paths without a record, only /missing logs anything, through its failed statfs.
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(fs_info_get\.cpp:\d+ Failed to statfs /missing)"))
        << r.Dump();
}

TEST(FSInfoGetAll, EmptyListAndFailures) {
    QTEST_NEEDS_ROOT();
    {
        qtest::Sandbox root;
        root.WriteFile("proc/mounts", kTable);
        auto r = root.Run([] {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            FS_INFO **rgpInfo = nullptr;
            EXPECT_EQ(FSInfoGetAll(pList, &rgpInfo), 0);
            // An empty list still gets a non-null, slot-less array that the caller must free.
            EXPECT_NE(rgpInfo, nullptr); // an array without slots
            std::free(rgpInfo);

            // A null list returns -1 and also resets the output pointer to nullptr.
            rgpInfo = reinterpret_cast<FS_INFO **>(0x1);
            EXPECT_EQ(FSInfoGetAll(nullptr, &rgpInfo), -1);
            EXPECT_EQ(rgpInfo, nullptr);
            EXPECT_EQ(FSInfoGetAll(pList, nullptr), -1);
            FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(0x1);
            EXPECT_EQ(QUORFSInfoGet(nullptr, &pInfo), -1);
            EXPECT_EQ(QUORFSInfoGet("/a", nullptr), -1);
            QLIBCSzListFree(pList);
        });
        EXPECT_TRUE(r.ok);
        // The four calls with a null argument produce two lines of each kind.
        EXPECT_EQ(
            r.CountLike(LOG_ERR, R"(fs_info_get\.cpp:\d+ null input found in FSInfoGetAll\(\))"), 2)
            << r.Dump();
        EXPECT_EQ(r.CountLike(LOG_ERR, R"(fs_info_get\.cpp:\d+ bad parameter)"), 2) << r.Dump();
    }
    {
        qtest::Sandbox root; // no mount table at all
        auto r = root.Run([] {
            // The error code is set beforehand, to show that a missing mount table leaves it as it
            // was.
            QLIBCErrorSet(QLIBC_ERR_BAD_PATH, "before", 7);
            FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(0x1);
            EXPECT_EQ(QUORFSInfoGet("/a", &pInfo), -1);
            // On this failure, the output pointer keeps whatever the caller put there.
            EXPECT_EQ(pInfo, reinterpret_cast<FS_INFO *>(0x1)); // untouched
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PATH); // not recorded
        });
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.LoggedLike(
            LOG_ERR,
            R"(fs_info_get\.cpp:\d+ Failed to open /proc/mounts, errno=No such file or directory)"))
            << r.Dump();
        EXPECT_TRUE(
            r.LoggedLike(LOG_ERR, R"(fs_info_get\.cpp:\d+ FSInfoGetAll\(\): rgpFSInfo is NULL)"))
            << r.Dump();
    }
}

TEST(FSInfoGetAll, ListInAnyOrderFindsEveryMountPoint) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    std::string table;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back("/m" + std::to_string(i));
        table += "/dev/d" + std::to_string(i) + " " + paths.back() + " ext3 rw 0 0\n";
        root.Mkdir(paths.back().substr(1));
    }
    root.WriteFile("proc/mounts", table);
    auto r = root.Run([&] {
        // Reversed, and shuffled by a fixed stride.
        std::vector<std::vector<std::string>> orders = {{paths.rbegin(), paths.rend()}, {}};
        for (int i = 0; i < 40; ++i)
            orders[1].push_back(paths[(i * 7) % 40]);
        for (const auto &order : orders) {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(1024);
            for (const auto &p : order)
                QLIBCSzListAppend(&pList, p.c_str());
            FS_INFO **rgpInfo = nullptr;
            EXPECT_EQ(FSInfoGetAll(pList, &rgpInfo), 40);
            for (int i = 0; i < 40; ++i) {
                ASSERT_NE(rgpInfo[i], nullptr);
                EXPECT_EQ(rgpInfo[i]->szMountPoint, order[i]);
                // substr(2) strips "/m", so "/m17" must map to device "/dev/d17".
                EXPECT_EQ(std::string(rgpInfo[i]->szDevice), "/dev/d" + order[i].substr(2));
                QUORFSInfoFree(rgpInfo[i]);
            }
            std::free(rgpInfo);
            QLIBCSzListFree(pList);
        }
    });
    EXPECT_TRUE(r.ok);
}

constexpr const char kEnumTable[] = "/dev/md0 / ext4 rw 0 0\n"
                                    "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n"
                                    "/dev/vg2 /volume2 ext4 ro,relatime 0 0\n"
                                    "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n"
                                    "none /volume3 aufs rw 0 0\n"
                                    "/dev/vg4 /volume4 ext4 errors=remount-ro 0 0\n"
                                    "/dev/x /tmp/volume5 ext4 rw 0 0\n";

// From the cases, the filter's second field selects by state: 1 selects read-write, 2 read-only, 3
// both, and 0 any state. Only 0 admits /volume4, whose options give neither rw nor ro. The aufs
// entry never appears, and the prefix also matches "/volumeUSB1/usbshare" but not "/tmp/volume5".
TEST(FSPathEnum, Filters) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile("proc/mounts", kEnumTable);
    auto r = root.Run([] {
        using V = std::vector<std::string>;
        struct Case {
            const char *szName;
            std::optional<FS_PATH_FILTER> filter;
            V want;
        } const cases[] = {
            {"no filter", std::nullopt,
             V{"/", "/volume1", "/volume2", "/volumeUSB1/usbshare", "/volume4", "/tmp/volume5"}},
            {"read-write volumes", FS_PATH_FILTER{"/volume", 1},
             V{"/volume1", "/volumeUSB1/usbshare"}},
            {"read-only volumes", FS_PATH_FILTER{"/volume", 2}, V{"/volume2"}},
            {"both", FS_PATH_FILTER{"/volume", 3},
             V{"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
            {"any state", FS_PATH_FILTER{"/volume", 0},
             V{"/volume1", "/volume2", "/volumeUSB1/usbshare", "/volume4"}},
            {"no prefix", FS_PATH_FILTER{nullptr, 1},
             V{"/", "/volume1", "/volumeUSB1/usbshare", "/tmp/volume5"}},
            {"no match", FS_PATH_FILTER{"/mnt", 0}, V{}},
        };
        for (const Case &c : cases) {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            // An item placed first must stay first, which shows results are appended after
            // existing items.
            QLIBCSzListAppend(&pList, "kept");
            EXPECT_EQ(QUORFSPathEnum(c.filter ? &*c.filter : nullptr, &pList), 0) << c.szName;
            V want = c.want;
            want.insert(want.begin(), "kept"); // appended after what was there
            EXPECT_EQ(Items(pList), want) << c.szName;
            QLIBCSzListFree(pList);
        }
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

TEST(FSPathEnum, FailuresAreLoggedAtDebugPriority) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root; // no mount table
    auto r = root.Run([] {
        QLIBCErrorSet(QLIBC_ERR_BAD_PATH, "before", 7);
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        // The list is valid, so this call fails on opening the mount table and leaves the list
        // empty. The two calls after it are the ones rejected as bad parameters, for three debug
        // lines in all.
        EXPECT_EQ(QUORFSPathEnum(nullptr, &pList), -1);
        EXPECT_EQ(pList->nItem, 0);
        EXPECT_EQ(QUORFSPathEnum(nullptr, nullptr), -1);
        QLIBCSZLIST *pNone = nullptr;
        EXPECT_EQ(QUORFSPathEnum(nullptr, &pNone), -1);
        // None of the three failures changes the error code set before them.
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PATH);
        QLIBCSzListFree(pList);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.size(), 3u) << r.Dump();
    EXPECT_TRUE(r.LoggedLike(
        LOG_DEBUG,
        R"(fs_path_enum\.cpp:\d+ Failed to open /proc/mounts, errno=No such file or directory)"))
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_DEBUG, R"(fs_path_enum\.cpp:\d+ bad parameter)"), 2) << r.Dump();
}

} // namespace
