// Puts the saved flash partitions and their directory records back after a failed rewrite.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

// Puts back what the rewrite changed: only the partitions whose place it had
// begun to change, each through the same erase, write and read-back with
// retries as the rewrite, and goes on with the others when one fails. At the
// end the directory partition must again hold exactly its saved image. A
// failure is reported (-1) and b@ckup, the only copy of the old flash, is kept
// by the caller.
extern "C" int UPDTRollBack(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The b@ckup this run made, held since it was made; or, when the run
    // holds none, the one the name leads to once it passes the check. Every
    // saved file is taken from it.
    updt::HeldDir opened;
    const updt::HeldDir *held = updt::HeldFlashBackup();
    if (held == nullptr) {
        const std::string path = updt::BackupDir();
        if (path.empty()) {
            QLOG_FN(LOG_ERR, "fail to get the backup directory");
            return -1;
        }
        if (!updt::OpenFlashBackup(path, opened))
            return -1;
        held = &opened;
    }
    const std::string &dir = held->Path();
    // Nothing is written from a backup that is not as it was saved.
    if (updt::CheckMarkedFiles(*held) != 0) {
        QLOG_FN(LOG_ERR, "the backup [%s] is damaged: nothing is written back", dir.c_str());
        return -1;
    }
    // A partition changed when the rewrite began on it, or when a partition
    // it began on was given a place that covers part of this one's old place
    // (its erase destroyed those bytes).
    bool rgblChanged[UPDT_PATCH_INFO_MAX] = {};
    for (int i = 0; i < gPatchInfoCount && i < UPDT_PATCH_INFO_MAX; ++i) {
        rgblChanged[i] = gPatchInfo[i].fNeedUpdate != 0 && updt::gblRowTouched[i];
        int idx = GetIdxByName(gPatchInfo[i].szPartName, pEntries, nEntries);
        if (idx < 0)
            continue;
        const std::uint64_t ullStart = pEntries[idx].flash_base;
        const std::uint64_t ullEnd = ullStart + pEntries[idx].size;
        for (int j = 0; j < gPatchInfoCount && j < UPDT_PATCH_INFO_MAX; ++j) {
            const std::uint64_t s = gPatchInfo[j].ulStart, e = s + gPatchInfo[j].ulSize;
            if (j != i && updt::gblRowTouched[j] && s < ullEnd && ullStart < e)
                rgblChanged[i] = true;
        }
    }
    int iResult = 0;
    bool blAny = false, blRecordFailed = false;
    for (int i = 0; i < gPatchInfoCount && i < UPDT_PATCH_INFO_MAX; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (!rgblChanged[i]) {
            QLOG_NAMED(LOG_ERR, __func__, "skip recoverying [%s]", row.szPartName);
            continue;
        }
        int idx = GetIdxByName(row.szPartName, pEntries, nEntries);
        if (idx < 0) {
            QLOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", i, row.szPartName);
            iResult = -1;
            continue;
        }
        const FIS_ENTRY &rec = pEntries[idx];
        const char *szDev = SzUPDTGetDeviceByName(row.szPartName);
        if (szDev == nullptr) {
            QLOG_FN(LOG_ERR, "fail to get device path");
            iResult = -1;
            continue;
        }
        blAny = true;
        auto name = updt::FisName(rec);
        const std::string file = std::string("mtd_") + name.data();
        const std::string image = held->Show(file);
        struct stat st;
        qlibc::unique_fd fd = updt::OpenSavedFile(*held, file, rec.size, st);
        if (!fd || updt::CheckSavedFile(*held, file.c_str(), fd.get()) != UPDT_BACKUP_FILE_SAVED) {
            QLOG_FN(LOG_ERR, "the saved [%s] cannot be written back", image.c_str());
            iResult = -1;
            continue;
        }
        if (!updt::RestorePartition(szDev, fd.get(), image.c_str(), rec.flash_base, rec.size,
                                    __func__)) {
            iResult = -1;
            continue;
        }
        // A record that cannot be written (a cut or fault left the
        // directory erased) is put right below, with the whole directory.
        if (!updt::SetFisEntry(name.data(), rec.flash_base, rec.size, rec.data_length, __func__)) {
            blRecordFailed = true;
            continue;
        }
        updt::gblRowTouched[i] = false;
        QLOG_NAMED(LOG_ERR, __func__, "Finish recoverying [%s]", row.szPartName);
    }
    if (iResult == 0 && (blAny || blRecordFailed)) {
        // The directory entries were written back one by one: the directory
        // as a whole must now be the one saved before the update, or it is
        // written back whole.
        const char szSaved[] = "mtd_FIS Directory";
        const std::string saved = held->Show(szSaved);
        int iDir = GetIdxByName("FIS Directory", pEntries, nEntries);
        struct stat st;
        qlibc::unique_fd fd;
        if (iDir >= 0)
            fd = updt::OpenSavedFile(*held, szSaved, pEntries[iDir].size, st);
        if (!fd || updt::CheckSavedFile(*held, szSaved, fd.get()) != UPDT_BACKUP_FILE_SAVED) {
            QLOG_FN(LOG_ERR, "the saved [%s] cannot be compared", saved.c_str());
            iResult = -1;
        } else if (!updt::SameContents(fd.get(), gszDevMtdPartition)) {
            QLOG_FN(LOG_ERR, "the flash image directory differs from [%s]", saved.c_str());
            if (updt::RestoreDirectoryPartition(fd.get(), saved, pEntries[iDir], __func__) != 0)
                iResult = -1;
        }
    }
    return iResult;
}
