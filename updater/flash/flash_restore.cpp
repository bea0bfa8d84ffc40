// Putting a saved partition image back, and comparing a device with a saved
// image: shared by the rollback and by the recovery of an unfinished update.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace updt {

bool gblRowTouched[UPDT_PATCH_INFO_MAX];

namespace {

constexpr int kAttempts = 3;

} // namespace

bool RestorePartition(const char *szDev, int fdImage, const char *szImage, std::uint32_t ulBase,
                      std::uint32_t ulSize, const char *szFunc) {
    // The file held since its check, no larger than the partition; every
    // attempt reads it from its start.
    struct stat st;
    if (fdImage < 0 || ::fstat(fdImage, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > ulSize) {
        QLOG_ERR("backup image [%s] is missing", szImage);
        return false;
    }
    if (QUORMTDModifyPartitionSize(szDev, ulBase, ulSize) != 0) {
        QLOG_NAMED(LOG_ERR, szFunc, "QUORMTDModifyPartitionSize() fail");
        return false;
    }
    auto rewind = [fdImage, szImage] {
        if (::lseek(fdImage, 0, SEEK_SET) == 0)
            return true;
        QLOG_ERR("cannot read [%s] again from its start, errno = %d", szImage, errno);
        return false;
    };
    for (int i = 0; i < kAttempts; ++i) {
        if (QUORMTDUnlock(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, szFunc, "unlock [%s] fail", szDev);
            continue;
        }
        QLOG_SRC_FN(LOG_ERR, "updater", szFunc, "QUORMTDErasePartition(%s)...", szDev);
        if (QUORMTDErasePartition(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, szFunc, "QUORMTDErasePartition() fail");
            continue;
        }
        if (!rewind())
            return false;
        if (CopyFromFile(fdImage, szImage, szDev, st.st_size, 131072) != 0)
            continue;
        if (!rewind())
            return false;
        if (VerifyFromFile(fdImage, szImage, szDev, st.st_size, 131072) != 0)
            continue;
        return true;
    }
    QLOG_ERR("%s: fail to restore [%s] from [%s] after %d attempts", szFunc, szDev, szImage,
             kAttempts);
    return false;
}

bool SameContents(int fd, const char *szDev) {
    // The file is read, from its start, only when it is a regular file as
    // long as the device.
    qlibc::unique_fd dev(::open(szDev, O_RDONLY | O_CLOEXEC));
    struct stat fst;
    mtd_info_user info{};
    if (fd < 0 || !dev || ::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
        QUORMTDGetDeviceInfo(szDev, &info, sizeof info) != 0 ||
        static_cast<long long>(info.size) != static_cast<long long>(fst.st_size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    const int fdDev = dev.get();
    return qlibc::same_contents(
        [fd](void *p, std::size_t n) { return ::read(fd, p, n); },
        [fdDev, szDev](void *p, std::size_t n) { return QUORMTDRead(fdDev, szDev, p, n); },
        static_cast<unsigned long long>(fst.st_size), 131072);
}

bool ReadDirectoryImage(int fd, std::vector<FIS_ENTRY> &out) {
    out.clear();
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        FIS_ENTRY rec;
        if (qlibc::read_full(fd, &rec, sizeof rec) != static_cast<ssize_t>(sizeof rec))
            return false;
        if (static_cast<unsigned char>(rec.name[0]) == 0xFF)
            return true;
        out.push_back(rec);
    }
}

} // namespace updt
