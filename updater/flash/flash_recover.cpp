// A later run that finds the marked backup of an unfinished update (the
// process was killed or the power cut between two flash operations) first
// puts the flash back from it and verifies it, before it reads the flash
// image directory for its own update.
#include <cstring>
#include <string>
#include <vector>

#include "common/backup_mark.h"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/log.h"

namespace {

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

} // namespace

extern "C" int UPDTRecoverUnfinishedFlash(void) {
    const std::string dir = updt::BackupDir();
    if (dir.empty() || !UPDTBackupMarked(dir.c_str()))
        return 0;
    QLOG_ERR("found the backup of an unfinished update in [%s]: restoring the flash from it",
             dir.c_str());
    std::vector<FIS_ENTRY> old;
    const std::string savedDir = dir + "/mtd_FIS Directory";
    if (!updt::ReadDirectoryImage(savedDir, old) || old.empty()) {
        QLOG_ERR("cannot read the saved flash image directory [%s]; the backup is kept",
                 savedDir.c_str());
        return -1;
    }
    const std::vector<FIS_ENTRY> now = CurrentDirectory();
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
        if (updt::RestorePartition(szDev, image.c_str(), rec.flash_base, rec.size, __func__) != 0 ||
            (!blRecordOk && updt::SetFisEntry(name.data(), rec.flash_base, rec.size,
                                              rec.data_length, __func__) < 0)) {
            iResult = -1;
            continue;
        }
    }
    if (iResult == 0 && !updt::SameContents(savedDir.c_str(), gszDevMtdPartition)) {
        QLOG_ERR("the flash image directory differs from [%s]", savedDir.c_str());
        iResult = -1;
    }
    if (iResult != 0 || UPDTClearBackupMark(dir.c_str()) != 0) {
        QLOG_ERR("fail to restore the flash of an unfinished update; the backup [%s] is kept",
                 dir.c_str());
        return -1;
    }
    QLOG_ERR("the flash is restored from [%s] and verified", dir.c_str());
    return 0;
}
