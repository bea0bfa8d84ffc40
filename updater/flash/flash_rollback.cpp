// Puts the saved flash partitions and their directory records back after a failed rewrite.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

namespace {

constexpr char kSavedDirectory[] = "mtd_FIS Directory";
// Every step logs as the rollback itself.
constexpr char kFn[] = "UPDTRollBack";

// The saved files of a backup, each opened once from the backup held and
// proven against its record, held open from that proof to its write-back.
using Proven = std::map<std::string, qlibc::unique_fd>;

// The b@ckup this run made, held since it was made; or, when the run holds
// none, the one the name leads to once it passes the check (into opened).
// nullptr (logged) when there is none to be had.
const updt::HeldDir *BackupToRollBackFrom(updt::HeldDir &opened) {
    if (const updt::HeldDir *held = updt::HeldFlashBackup(); held != nullptr)
        return held;
    const std::string path = updt::BackupDir();
    if (path.empty()) {
        QLOG_AT(LOG_ERR, kFn, __LINE__, "fail to get the backup directory");
        return nullptr;
    }
    return updt::OpenFlashBackup(path, opened) ? &opened : nullptr;
}

// Every file the mark lists proven as it was saved, before anything is
// written back: each is read once, through the descriptor it is then
// written back from. false (each fault logged) when one is not.
bool ProveBackup(const updt::HeldDir &held, Proven &proven) {
    updt::MarkRecords recs;
    if (!updt::ReadMarkRecords(held, recs))
        return false;
    bool ok = true, blLegacy = false;
    for (const updt::MarkRecord &rec : recs) {
        blLegacy = blLegacy || rec.kind == updt::MarkRecord::kLegacy;
        qlibc::unique_fd fd;
        struct stat st;
        // A name the mark says had nothing saved is proven by its absence.
        if (rec.kind != updt::MarkRecord::kAbsent && held.StatAt(rec.name, st)) {
            fd = updt::OpenSavedFile(held, rec.name, UINT64_MAX, st);
            if (!fd) {
                ok = false;
                continue;
            }
        }
        if (updt::CheckSavedFile(held, rec, fd ? fd.get() : -1) == UPDT_BACKUP_FILE_BAD) {
            ok = false;
            continue;
        }
        if (fd)
            proven[rec.name] = std::move(fd);
    }
    if (blLegacy)
        QLOG_ERR("the mark of the backup [%s] records no sizes or checksums: its files are "
                 "taken as they are",
                 held.Path().c_str());
    return ok;
}

// The proven file name, when it fits the ullMax bytes of the flash it goes
// back to; -1 (logged) when there is none or it does not.
int ProvenFile(const Proven &proven, const updt::HeldDir &held, const std::string &name,
               std::uint64_t ullMax) {
    auto it = proven.find(name);
    struct stat st;
    if (it == proven.end() || ::fstat(it->second.get(), &st) != 0)
        return -1;
    if (static_cast<std::uint64_t>(st.st_size) > ullMax) {
        QLOG_ERR("the saved file [%s] has %lld bytes, more than the %" PRIu64
                 " bytes of the flash it goes back to",
                 held.Show(name).c_str(), static_cast<long long>(st.st_size), ullMax);
        return -1;
    }
    return it->second.get();
}

// Which rows changed: a row changed when the rewrite began on it, or when a
// row it began on was given a place that covers part of this one's old
// place (its erase destroyed those bytes).
void ChangedRows(const FIS_ENTRY *pEntries, int nEntries,
                 bool (&rgblChanged)[UPDT_PATCH_INFO_MAX]) {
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
}

enum class RowBack { kDone, kFailed, kRecordFailed };

// Writes row i back from its proven saved partition, then its directory
// record.
RowBack WriteRowBack(int i, const FIS_ENTRY *pEntries, int nEntries, const updt::HeldDir &held,
                     const Proven &proven) {
    const PATCH_INFO &row = gPatchInfo[i];
    int idx = GetIdxByName(row.szPartName, pEntries, nEntries);
    if (idx < 0) {
        QLOG_AT(LOG_ERR, kFn, __LINE__, "get idx of partition %d [%s] fail", i, row.szPartName);
        return RowBack::kFailed;
    }
    const FIS_ENTRY &rec = pEntries[idx];
    const char *szDev = SzUPDTGetDeviceByName(row.szPartName);
    if (szDev == nullptr) {
        QLOG_AT(LOG_ERR, kFn, __LINE__, "fail to get device path");
        return RowBack::kFailed;
    }
    auto name = updt::FisName(rec);
    const std::string file = std::string("mtd_") + name.data();
    const std::string image = held.Show(file);
    const int fd = ProvenFile(proven, held, file, rec.size);
    if (fd < 0) {
        QLOG_AT(LOG_ERR, kFn, __LINE__, "the saved [%s] cannot be written back", image.c_str());
        return RowBack::kFailed;
    }
    if (!updt::RestorePartition(szDev, fd, image.c_str(), rec.flash_base, rec.size, kFn))
        return RowBack::kFailed;
    // A record that cannot be written (a cut or fault left the directory
    // erased) is put right afterwards, with the whole directory.
    if (!updt::SetFisEntry(name.data(), rec.flash_base, rec.size, rec.data_length, kFn))
        return RowBack::kRecordFailed;
    updt::gblRowTouched[i] = false;
    QLOG_NAMED(LOG_ERR, kFn, "Finish recoverying [%s]", row.szPartName);
    return RowBack::kDone;
}

// The directory entries were written back one by one: the directory as a
// whole must now be the one saved before the update, or it is written back
// whole. 0 or -1.
int SettleDirectory(const FIS_ENTRY *pEntries, int nEntries, const updt::HeldDir &held,
                    const Proven &proven) {
    const std::string saved = held.Show(kSavedDirectory);
    int iDir = GetIdxByName("FIS Directory", pEntries, nEntries);
    const int fd = iDir >= 0 ? ProvenFile(proven, held, kSavedDirectory, pEntries[iDir].size) : -1;
    if (fd < 0) {
        QLOG_AT(LOG_ERR, kFn, __LINE__, "the saved [%s] cannot be compared", saved.c_str());
        return -1;
    }
    if (updt::SameContents(fd, gszDevMtdPartition))
        return 0;
    QLOG_AT(LOG_ERR, kFn, __LINE__, "the flash image directory differs from [%s]", saved.c_str());
    return updt::RestoreDirectoryPartition(fd, saved, pEntries[iDir], kFn) != 0 ? -1 : 0;
}

} // namespace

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
    updt::HeldDir opened;
    const updt::HeldDir *held = BackupToRollBackFrom(opened);
    if (held == nullptr)
        return -1;
    // Nothing is written from a backup that is not as it was saved.
    Proven proven;
    if (!ProveBackup(*held, proven)) {
        QLOG_FN(LOG_ERR, "the backup [%s] is damaged: nothing is written back",
                held->Path().c_str());
        return -1;
    }
    bool rgblChanged[UPDT_PATCH_INFO_MAX] = {};
    ChangedRows(pEntries, nEntries, rgblChanged);
    int iResult = 0;
    bool blAny = false, blRecordFailed = false;
    for (int i = 0; i < gPatchInfoCount && i < UPDT_PATCH_INFO_MAX; ++i) {
        if (!rgblChanged[i]) {
            QLOG_NAMED(LOG_ERR, __func__, "skip recoverying [%s]", gPatchInfo[i].szPartName);
            continue;
        }
        blAny = true;
        switch (WriteRowBack(i, pEntries, nEntries, *held, proven)) {
        case RowBack::kDone:
            break;
        case RowBack::kFailed:
            iResult = -1;
            break;
        case RowBack::kRecordFailed:
            blRecordFailed = true;
            break;
        }
    }
    if (iResult == 0 && (blAny || blRecordFailed))
        iResult = SettleDirectory(pEntries, nEntries, *held, proven);
    return iResult;
}
