// A later run that finds the marked backup of an unfinished update (the
// process was killed or the power cut between two flash operations) first
// checks it whole, then puts the flash back from it and verifies it, before
// it reads the flash image directory for its own update.
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/backup_mark.h"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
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

// The saved directory's records when the whole backup in dir is as its mark
// says and describes a flash that can be written back; else false (logged).
// Each check reads only what the checks before it passed, and the first
// that fails ends it.
bool CheckBackup(const std::string &dir, std::vector<FIS_ENTRY> &old) {
    if (!updt::FlashBackupDirUsable(dir) || UPDTCheckBackupMark(dir.c_str()) != 0)
        return false;
    // The saved directory went out of the directory partition and goes back
    // into it whole: it is never larger.
    const std::string savedDir = dir + "/" + kSavedDirectory;
    mtd_info_user info{};
    if (QUORMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 ||
        !updt::ReadDirectoryImage(savedDir, info.size, old) || old.empty()) {
        QLOG_ERR("cannot read the saved flash image directory [%s]", savedDir.c_str());
        return false;
    }
    if (UPDTCheckDirectoryRecords(old.data(), static_cast<int>(old.size()),
                                  "saved flash image directory") != 0)
        return false;
    for (const FIS_ENTRY &rec : old) {
        auto name = updt::FisName(rec);
        const std::string image = std::string("mtd_") + name.data();
        const std::string path = dir + "/" + image;
        if (SzUPDTGetDeviceByName(name.data()) == nullptr)
            return false;
        if (UPDTCheckBackupFile(dir.c_str(), image.c_str()) != UPDT_BACKUP_FILE_SAVED) {
            QLOG_ERR("the backup [%s] holds no saved [%s]", dir.c_str(), name.data());
            return false;
        }
        struct stat st;
        if (!updt::OpenSavedFile(path, rec.size, st))
            return false;
        if (st.st_size != rec.size) {
            QLOG_ERR("the saved partition [%s] has %lld bytes, its directory record says %u",
                     path.c_str(), static_cast<long long>(st.st_size), rec.size);
            return false;
        }
    }
    return true;
}

const FIS_ENTRY *DirectoryRecord(const std::vector<FIS_ENTRY> &recs) {
    int idx = GetIdxByName("FIS Directory", recs.data(), static_cast<int>(recs.size()));
    return idx < 0 ? nullptr : &recs[static_cast<std::size_t>(idx)];
}

} // namespace

namespace updt {

int RestoreDirectoryPartition(const std::string &saved, const FIS_ENTRY &rec, const char *szFunc) {
    QLOG_ERR("writing the flash image directory back whole from [%s]", saved.c_str());
    if (!RestorePartition(gszDevMtdPartition, saved.c_str(), rec.flash_base, rec.size, szFunc) ||
        !SameContents(saved.c_str(), gszDevMtdPartition)) {
        QLOG_ERR("%s: fail to write the flash image directory back from [%s]", szFunc,
                 saved.c_str());
        return -1;
    }
    return 0;
}

} // namespace updt

namespace {

// CheckBackup, with the line that says the backup stays when it fails.
bool CheckBackupLogged(const std::string &dir, std::vector<FIS_ENTRY> &old) {
    if (CheckBackup(dir, old))
        return true;
    QLOG_ERR("the backup of an unfinished update in [%s] is damaged: nothing is written, "
             "the backup is kept",
             dir.c_str());
    return false;
}

} // namespace

extern "C" int UPDTRecoverUnfinishedFlash(void) {
    const std::string dir = updt::RestoreBackupDir();
    if (dir.empty() || !UPDTBackupMarked(dir.c_str()))
        return 0;
    QLOG_ERR("found the backup of an unfinished update in [%s]: restoring the flash from it",
             dir.c_str());
    std::vector<FIS_ENTRY> old;
    if (!CheckBackupLogged(dir, old))
        return -1;
    const std::string savedDir = dir + "/" + kSavedDirectory;
    const FIS_ENTRY *dirRec = DirectoryRecord(old);
    if (dirRec == nullptr)
        return -1;

    // A directory that a cut left erased or half written cannot say where
    // the partitions lie: the saved one goes back whole before anything else.
    std::vector<FIS_ENTRY> now = CurrentDirectory();
    if (now.empty() || UPDTCheckDirectoryRecords(now.data(), static_cast<int>(now.size()),
                                                 "flash image directory") != 0) {
        QLOG_ERR("the flash image directory cannot be read or fails its check");
        if (updt::RestoreDirectoryPartition(savedDir, *dirRec, __func__) != 0) {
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
        const std::string image = dir + "/mtd_" + name.data();
        int idx =
            now.empty() ? -1 : GetIdxByName(name.data(), now.data(), static_cast<int>(now.size()));
        bool blRecordOk = idx >= 0 && SameRecord(now[static_cast<std::size_t>(idx)], rec);
        if (blRecordOk && updt::SameContents(image.c_str(), szDev))
            continue;
        QLOG_ERR("restoring [%s] on %s from [%s]", name.data(), szDev, image.c_str());
        if (!updt::RestorePartition(szDev, image.c_str(), rec.flash_base, rec.size, __func__)) {
            iResult = -1;
            continue;
        }
        // A record that cannot be written is put right below, with the
        // whole directory.
        if (!blRecordOk)
            updt::SetFisEntry(name.data(), rec.flash_base, rec.size, rec.data_length, __func__);
    }
    if (iResult == 0 && !updt::SameContents(savedDir.c_str(), gszDevMtdPartition)) {
        QLOG_ERR("the flash image directory differs from [%s]", savedDir.c_str());
        iResult = updt::RestoreDirectoryPartition(savedDir, *dirRec, __func__);
    }
    if (iResult != 0 || UPDTClearBackupMark(dir.c_str()) != 0) {
        QLOG_ERR("fail to restore the flash of an unfinished update; the backup [%s] is kept",
                 dir.c_str());
        return -1;
    }
    QLOG_ERR("the flash is restored from [%s] and verified", dir.c_str());
    return 0;
}
