// A later run that finds the marked backup of an unfinished update (the
// process was killed or the power cut between two flash operations) first
// checks it whole, then puts the flash back from it and verifies it, before
// it reads the flash image directory for its own update.
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace {

const char kSavedDirectory[] = "mtd_FIS Directory";

bool SameRecord(const FIS_ENTRY &a, const FIS_ENTRY &b) {
    return a.flash_base == b.flash_base && a.size == b.size && a.data_length == b.data_length;
}

// The current directory records, read from the flash; empty when unreadable.
std::vector<FIS_ENTRY> CurrentDirectory() {
    int cb = 0;
    int n = QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb);
    std::vector<FIS_ENTRY> out;
    if (n <= 0)
        return out;
    out.resize(static_cast<std::size_t>(n));
    int used = 0;
    if (QUORMTDGetPartitionInfo(gszDevMtdPartition, out.data(), cb, &used) != n)
        out.clear();
    return out;
}

// A checked backup: the directory held open, and each saved file held open
// from its check to its restore, by partition name.
struct Checked {
    updt::HeldDir dir;
    qlibc::unique_fd savedDir;
    std::map<std::string, qlibc::unique_fd> images;
};

// The saved directory's records when the whole backup in b is as its mark
// says and describes a flash that can be written back; else false (logged).
// Each check reads only what the checks before it passed, and the first
// that fails ends it. Every file is taken from b's descriptor, and each saved
// partition stays open in b.images for its restore.
bool CheckBackup(Checked &b, std::vector<FIS_ENTRY> &old) {
    const char *szDir = b.dir.Path().c_str();
    if (updt::CheckMarkedFiles(b.dir) != 0)
        return false;
    // The saved directory went out of the directory partition and goes back
    // into it whole: it is never larger.
    const std::string savedDir = b.dir.Show(kSavedDirectory);
    mtd_info_user info{};
    struct stat st;
    if (QUORMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 ||
        !(b.savedDir = updt::OpenSavedFile(b.dir, kSavedDirectory, info.size, st)) ||
        !updt::ReadDirectoryImage(b.savedDir.get(), old) || old.empty()) {
        QLOG_ERR("cannot read the saved flash image directory [%s]", savedDir.c_str());
        return false;
    }
    if (UPDTCheckDirectoryRecords(old.data(), static_cast<int>(old.size()),
                                  "saved flash image directory") != 0)
        return false;
    for (const FIS_ENTRY &rec : old) {
        auto name = updt::FisName(rec);
        const std::string image = std::string("mtd_") + name.data();
        const std::string path = b.dir.Show(image);
        if (SzUPDTGetDeviceByName(name.data()) == nullptr)
            return false;
        qlibc::unique_fd fd = image == kSavedDirectory
                                  ? qlibc::unique_fd(::fcntl(b.savedDir.get(), F_DUPFD_CLOEXEC, 0))
                                  : updt::OpenSavedFile(b.dir, image, rec.size, st);
        if (!fd)
            return false;
        if (::fstat(fd.get(), &st) != 0)
            return false;
        if (updt::CheckSavedFile(b.dir, image.c_str(), fd.get()) != UPDT_BACKUP_FILE_SAVED) {
            QLOG_ERR("the backup [%s] holds no saved [%s]", szDir, name.data());
            return false;
        }
        if (st.st_size != rec.size) {
            QLOG_ERR("the saved partition [%s] has %lld bytes, its directory record says %u",
                     path.c_str(), static_cast<long long>(st.st_size), rec.size);
            return false;
        }
        b.images[name.data()] = std::move(fd);
    }
    return true;
}

const FIS_ENTRY *DirectoryRecord(const std::vector<FIS_ENTRY> &recs) {
    int idx = GetIdxByName("FIS Directory", recs.data(), static_cast<int>(recs.size()));
    return idx < 0 ? nullptr : &recs[static_cast<std::size_t>(idx)];
}

} // namespace

namespace updt {

int RestoreDirectoryPartition(int fd, const std::string &saved, const FIS_ENTRY &rec,
                              const char *szFunc) {
    QLOG_ERR("writing the flash image directory back whole from [%s]", saved.c_str());
    if (!RestorePartition(gszDevMtdPartition, fd, saved.c_str(), rec.flash_base, rec.size,
                          szFunc) ||
        !SameContents(fd, gszDevMtdPartition)) {
        QLOG_ERR("%s: fail to write the flash image directory back from [%s]", szFunc,
                 saved.c_str());
        return -1;
    }
    return 0;
}

} // namespace updt

extern "C" int UPDTRecoverUnfinishedFlash(void) {
    const std::string dir = updt::RestoreBackupDir();
    if (dir.empty())
        return 0;
    // Opened once: the mark is looked for, and everything is read, through
    // what was opened and judged. Only a name that cannot be opened as a
    // directory (a link, another kind of entry) is looked at by its path, to
    // tell whether a marked backup stands behind it; nothing is read from it.
    qlibc::own_dir opened = qlibc::open_own_dir(dir.c_str(), false);
    const bool blMarked =
        opened.fd ? updt::Marked(updt::HeldDir(
                        qlibc::unique_fd(::fcntl(opened.fd.get(), F_DUPFD_CLOEXEC, 0)), dir))
                  : updt::Marked(updt::HeldDir::Look(dir));
    if (!blMarked)
        return 0;
    QLOG_ERR("found the backup of an unfinished update in [%s]: restoring the flash from it",
             dir.c_str());
    Checked b;
    std::vector<FIS_ENTRY> old;
    if (!updt::AcceptFlashBackup(dir, std::move(opened), b.dir) || !CheckBackup(b, old)) {
        QLOG_ERR("the backup of an unfinished update in [%s] is damaged: nothing is written, "
                 "the backup is kept",
                 dir.c_str());
        return -1;
    }
    const std::string savedDir = b.dir.Show(kSavedDirectory);
    const int fdSavedDir = b.savedDir.get();
    const FIS_ENTRY *dirRec = DirectoryRecord(old);
    if (dirRec == nullptr)
        return -1;

    // A directory that a cut left erased or half written cannot say where
    // the partitions lie: the saved one goes back whole before anything else.
    std::vector<FIS_ENTRY> now = CurrentDirectory();
    if (now.empty() || UPDTCheckDirectoryRecords(now.data(), static_cast<int>(now.size()),
                                                 "flash image directory") != 0) {
        QLOG_ERR("the flash image directory cannot be read or fails its check");
        if (updt::RestoreDirectoryPartition(fdSavedDir, savedDir, *dirRec, __func__) != 0) {
            QLOG_ERR("fail to restore the flash of an unfinished update; the backup [%s] is "
                     "kept",
                     dir.c_str());
            return -1;
        }
        now = CurrentDirectory();
    }

    int iResult = 0;
    for (const FIS_ENTRY &rec : old) {
        auto name = updt::FisName(rec);
        const char *szDev = SzUPDTGetDeviceByName(name.data());
        if (szDev == nullptr) {
            iResult = -1;
            continue;
        }
        if (std::strcmp(szDev, gszDevMtdPartition) == 0)
            continue; // the directory itself: checked as a whole below
        const std::string image = b.dir.Show(std::string("mtd_") + name.data());
        const int fd = b.images[name.data()].get();
        int idx =
            now.empty() ? -1 : GetIdxByName(name.data(), now.data(), static_cast<int>(now.size()));
        bool blRecordOk = idx >= 0 && SameRecord(now[static_cast<std::size_t>(idx)], rec);
        if (blRecordOk && updt::SameContents(fd, szDev))
            continue;
        QLOG_ERR("restoring [%s] on %s from [%s]", name.data(), szDev, image.c_str());
        if (!updt::RestorePartition(szDev, fd, image.c_str(), rec.flash_base, rec.size, __func__)) {
            iResult = -1;
            continue;
        }
        // A record that cannot be written is put right below, with the
        // whole directory.
        if (!blRecordOk)
            updt::SetFisEntry(name.data(), rec.flash_base, rec.size, rec.data_length, __func__);
    }
    if (iResult == 0 && !updt::SameContents(fdSavedDir, gszDevMtdPartition)) {
        QLOG_ERR("the flash image directory differs from [%s]", savedDir.c_str());
        iResult = updt::RestoreDirectoryPartition(fdSavedDir, savedDir, *dirRec, __func__);
    }
    if (iResult != 0 || updt::ClearMark(b.dir) != 0) {
        QLOG_ERR("fail to restore the flash of an unfinished update; the backup [%s] is kept",
                 dir.c_str());
        return -1;
    }
    QLOG_ERR("the flash is restored from [%s] and verified", dir.c_str());
    return 0;
}
