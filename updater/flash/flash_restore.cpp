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

bool RestorePartition(const char *szDev, const char *szImage, std::uint32_t ulBase,
                      std::uint32_t ulSize, const char *szFunc) {
    // Opened once, as a regular file no larger than the partition; every
    // attempt reads the same file from its start.
    struct stat st;
    qlibc::unique_fd image = OpenSavedFile(szImage, ulSize, st);
    if (!image || st.st_size <= 0) {
        QLOG_ERR("backup image [%s] is missing", szImage);
        return false;
    }
    if (QUORMTDModifyPartitionSize(szDev, ulBase, ulSize) != 0) {
        QLOG_NAMED(LOG_ERR, szFunc, "QUORMTDModifyPartitionSize() fail");
        return false;
    }
    auto rewind = [&image, szImage] {
        if (::lseek(image.get(), 0, SEEK_SET) == 0)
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
        if (CopyFromFile(image.get(), szImage, szDev, st.st_size, 131072) != 0)
            continue;
        if (!rewind())
            return false;
        if (VerifyFromFile(image.get(), szImage, szDev, st.st_size, 131072) != 0)
            continue;
        return true;
    }
    QLOG_ERR("%s: fail to restore [%s] from [%s] after %d attempts", szFunc, szDev, szImage,
             kAttempts);
    return false;
}

bool SameContents(const char *szFile, const char *szDev) {
    // The file is read only when it is a regular file as long as the device.
    qlibc::unique_fd file = qlibc::open_regular(szFile);
    qlibc::unique_fd dev(::open(szDev, O_RDONLY | O_CLOEXEC));
    struct stat fst;
    mtd_info_user info{};
    if (!file || !dev || ::fstat(file.get(), &fst) != 0 ||
        QUORMTDGetDeviceInfo(szDev, &info, sizeof info) != 0 ||
        static_cast<long long>(info.size) != static_cast<long long>(fst.st_size))
        return false;
    const int fdDev = dev.get();
    return qlibc::same_contents(
        [&file](void *p, std::size_t n) { return ::read(file.get(), p, n); },
        [fdDev, szDev](void *p, std::size_t n) { return QUORMTDRead(fdDev, szDev, p, n); },
        static_cast<unsigned long long>(fst.st_size), 131072);
}

bool ReadDirectoryImage(const std::string &path, std::uint64_t ullMax,
                        std::vector<FIS_ENTRY> &out) {
    struct stat st;
    qlibc::unique_fd fd = OpenSavedFile(path, ullMax, st);
    if (!fd)
        return false;
    out.clear();
    for (;;) {
        FIS_ENTRY rec;
        if (qlibc::read_full(fd.get(), &rec, sizeof rec) != static_cast<ssize_t>(sizeof rec))
            return false;
        if (static_cast<unsigned char>(rec.name[0]) == 0xFF)
            return true;
        out.push_back(rec);
    }
}

} // namespace updt
