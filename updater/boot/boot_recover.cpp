// The boot images' backup across runs: a restore that is checked against the
// saved copies before the backup is let go, the restore that a run makes
// first when an earlier one was cut off between saving and ending, and the
// release of the backup once a run has ended well.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "boot/boot_images_internal.hpp"
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "qlibc/file_io.hpp"
#include "quor/boot.h"
#include "shell/shell.h"
#include "uboot/uboot.h"
#include "qlibc/log.h"

namespace {

// Whether the file open at live holds what the saved file held open at
// saved does, both read from their start (saved with pread, its offset left
// as it is).
bool SameAsSaved(int live, int saved) {
    struct stat sl, ss;
    if (::fstat(live, &sl) != 0 || ::fstat(saved, &ss) != 0 || sl.st_size != ss.st_size)
        return false;
    off_t at = 0;
    const qlibc::read_fn fromSaved = [saved, &at](void *p, std::size_t n) {
        const ssize_t got = ::pread(saved, p, n, at);
        if (got > 0)
            at += got;
        return got;
    };
    const qlibc::read_fn fromLive = [live](void *p, std::size_t n) { return ::read(live, p, n); };
    return qlibc::same_contents(fromLive, fromSaved, static_cast<unsigned long long>(ss.st_size),
                                65536);
}

// The partition names of the rows to restore, one per line.
std::string RowNames(const std::vector<PATCH_INFO> &rows) {
    std::string names;
    for (const PATCH_INFO &row : rows)
        if (row.fNeedUpdate == 1)
            names += std::string(row.szPartName) + "\n";
    return names;
}

// Whether every restored row is on the partition as its saved file (held
// open since its proof) is, and a row without a saved file is absent from
// the partition.
bool RestoredAsSaved(const updt::HeldDir &dir, const std::vector<PATCH_INFO> &rows,
                     const std::vector<qlibc::unique_fd> &saved) {
    bool ok = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PATCH_INFO &row = rows[i];
        if (row.fNeedUpdate != 1)
            continue;
        char live[updt::kBootCmdSize];
        if (!qlibc::format_to(live, sizeof live, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.szPartName)) {
            ok = false;
            continue;
        }
        bool same;
        if (saved[i]) {
            qlibc::unique_fd l(::open(live, O_RDONLY | O_CLOEXEC));
            same = l && SameAsSaved(l.get(), saved[i].get());
        } else {
            same = !qlibc::entry_exists(live);
        }
        if (!same) {
            QLOG_ERR("[%s] differs from its backup [%s] after the restore", live,
                     dir.Show(row.szPartName).c_str());
            ok = false;
        }
    }
    return ok;
}

// Whether every row to restore has its saved file as the mark's records
// (read once) have it, or a record that there was nothing to save (never
// for a required row). Checked before anything is written; saved[i]
// receives row i's saved file, opened from dir and held open from its
// check through its copy and the comparison after it.
bool BackupProves(const updt::HeldDir &dir, const updt::MarkRecords &recs,
                  const std::vector<PATCH_INFO> &rows, std::vector<qlibc::unique_fd> &saved) {
    const char *szDir = dir.Path().c_str();
    saved.clear();
    saved.resize(rows.size());
    bool ok = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PATCH_INFO &row = rows[i];
        if (row.fNeedUpdate != 1)
            continue;
        const updt::MarkRecord *rec = updt::FindRecord(recs, row.szPartName);
        if (rec == nullptr) {
            QLOG_ERR("the mark of [%s] does not list [%s]", szDir, row.szPartName);
            ok = false;
            continue;
        }
        // What cannot be opened as a regular file is checked by its name
        // only, which refuses whatever stands there.
        saved[i] = dir.OpenFile(row.szPartName);
        switch (updt::CheckSavedFile(dir, *rec, saved[i] ? saved[i].get() : -1)) {
        case UPDT_BACKUP_FILE_SAVED:
            if (!saved[i]) {
                QLOG_ERR("the saved file [%s] cannot be read, errno = %d",
                         dir.Show(row.szPartName).c_str(), EINVAL);
                ok = false;
            }
            break;
        case UPDT_BACKUP_FILE_ABSENT:
            saved[i].reset();
            if (row.fRequired) {
                // A required image was always saved: without it the backup
                // cannot tell what the partition held.
                QLOG_ERR("the backup of [%s] is missing from [%s]", row.szPartName, szDir);
                ok = false;
            }
            break;
        default:
            ok = false;
            break;
        }
    }
    return ok;
}

// The rows given, with those of the other files the install changes that
// the records list: a restore puts them back with the images.
std::vector<PATCH_INFO> WithCompanions(const std::vector<PATCH_INFO> &rows,
                                       const updt::MarkRecords &recs) {
    std::vector<PATCH_INFO> out = rows;
    // Each possible companion is looked for, whether or not its image's
    // row is listed: a mark may list the companions alone.
    std::vector<PATCH_INFO> all = rows;
    for (PATCH_INFO &row : all)
        row.fNeedUpdate = 1;
    for (const PATCH_INFO &row : updt::CompanionRows(all.data(), static_cast<int>(all.size())))
        if (updt::FindRecord(recs, row.szPartName) != nullptr)
            out.push_back(row);
    return out;
}

// Puts the rows back from dir on the proof of the records read from its
// mark, and only then takes them off the mark. 0, or -1 with the backup
// kept (logged).
int RestoreRows(const updt::HeldDir &dir, const updt::MarkRecords &recs,
                const std::vector<PATCH_INFO> &rows) {
    const char *szDir = dir.Path().c_str();
    std::vector<qlibc::unique_fd> saved;
    if (!BackupProves(dir, recs, rows, saved)) {
        QLOG_ERR("the backup [%s] is damaged: nothing is written back, the backup is kept", szDir);
        return -1;
    }
    if (updt::RestoreSavedImages(dir, rows, saved) != 0 || !RestoredAsSaved(dir, rows, saved) ||
        !qlibc::sync_directory(UPDT_BOOT_MOUNT_POINT)) {
        QLOG_ERR("the boot images are not restored; the backup [%s] is kept", szDir);
        return -1;
    }
    // Only now is the backup no longer the only good copy.
    return updt::RemoveFromMark(dir, RowNames(rows).c_str()) == 0 ? 0 : -1;
}

// Whether the boot backup directory at szDir holds a mark: asked of the
// one the run holds when it holds that one, else of what stands there now
// (a question only).
bool MarkedAt(const char *szDir) {
    const updt::HeldDir &held = updt::HeldBootBackup();
    if (held && held.Path() == szDir)
        return updt::Marked(held);
    return updt::Marked(updt::HeldDir::Look(szDir));
}

// Temp files that a cut-off install or restore left beside the live names.
void RemoveStaleTemps(const PATCH_INFO *pInfo, int nRows) {
    std::vector<const char *> names{"checksum.quor"};
    for (int i = 0; i < nRows; ++i) {
        names.push_back(pInfo[i].szPartName);
        names.push_back(updt::InstallName(pInfo[i]));
    }
    for (const char *name : names) {
        char temp[updt::kBootCmdSize];
        if (name == nullptr || *name == '\0' ||
            !updt::BootTempPath(temp, sizeof temp, UPDT_BOOT_MOUNT_POINT, name) ||
            !qlibc::entry_exists(temp))
            continue;
        if (::unlink(temp) == 0)
            QLOG_ERR("removed [%s], left by an install that was cut off", temp);
        else
            QLOG_ERR("fail to remove [%s], errno = %d", temp, errno);
    }
}

} // namespace

extern "C" int UPDTRestoreBootImages(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    const updt::HeldDir &dir = updt::UseHeldBootBackup();
    updt::MarkRecords recs;
    if (!dir || !updt::ReadMarkRecords(dir, recs)) {
        QLOG_ERR("the boot images are not restored; the backup [%s] is kept", dir.Path().c_str());
        return -1;
    }
    // The other files the install changes, where the mark says they were
    // saved with the images.
    return RestoreRows(dir, recs, WithCompanions({pInfo, pInfo + nRows}, recs));
}

extern "C" int UPDTRecoverUnfinishedBootImages(const PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    RemoveStaleTemps(pInfo, nRows);
    char szDir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(szDir, sizeof szDir) || !MarkedAt(szDir) ||
        updt::BootBackupPassedOver(szDir))
        return 0;
    // The rows the unfinished update saved, picked from one read of its
    // mark: a mark that cannot be read leaves none out, it stops the step.
    // The mark may also list the boot loader's copy, which its own step
    // puts back.
    const updt::HeldDir &dir = updt::UseHeldBootBackup();
    updt::MarkRecords recs;
    if (!dir || !updt::ReadMarkRecords(dir, recs)) {
        QLOG_ERR("fail to restore the boot images of an unfinished update; the backup [%s] is "
                 "kept",
                 szDir);
        return -1;
    }
    std::vector<PATCH_INFO> rows(pInfo, pInfo + nRows);
    for (PATCH_INFO &row : rows)
        row.fNeedUpdate = updt::FindRecord(recs, row.szPartName) != nullptr;
    rows = WithCompanions(rows, recs);
    if (std::none_of(rows.begin(), rows.end(),
                     [](const PATCH_INFO &row) { return row.fNeedUpdate == 1; }))
        return 0;
    QLOG_ERR("found the boot images of an unfinished update in [%s]: restoring them", szDir);
    if (RestoreRows(dir, recs, rows) != 0) {
        QLOG_ERR("fail to restore the boot images of an unfinished update; the backup [%s] is "
                 "kept",
                 szDir);
        return -1;
    }
    QLOG_ERR("the boot images are restored from [%s] and verified", szDir);
    return 0;
}

extern "C" int UPDTReleaseBootImageBackup(void) {
    std::vector<PATCH_INFO> rows(gDefBootDevPatchInfo,
                                 gDefBootDevPatchInfo + UPDT_BOOTDEV_PATCH_ROWS);
    for (PATCH_INFO &row : rows)
        row.fNeedUpdate = 1;
    std::string names = RowNames(rows);
    for (const PATCH_INFO &row : updt::CompanionRows(rows.data(), UPDT_BOOTDEV_PATCH_ROWS))
        names += std::string(row.szPartName) + "\n";
    // The boot loader's copy goes with the images, in the same rewrite of
    // the mark: a cut leaves both parts marked or neither.
    names += std::string(gUBootPatchInfo[0].szFileName) + "\n";
    char szDir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(szDir, sizeof szDir))
        return -1;
    // A run that neither checked a mark there nor saved there has nothing
    // of its own to let go.
    if (!MarkedAt(szDir))
        return 0;
    const updt::HeldDir &dir = updt::UseHeldBootBackup();
    if (!dir)
        return -1;
    return updt::RemoveFromMark(dir, names.c_str());
}

extern "C" int UPDTCheckUnfinishedBootBackup(void) {
    char szDir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(szDir, sizeof szDir))
        return UPDT_ERR_BACKUP;
    if (!MarkedAt(szDir) || updt::BootBackupPassedOver(szDir))
        return 0;
    // A marked directory is taken from only when it is this system's own:
    // not a link, nor a directory that someone else owns or may write. What
    // is judged here is held, and every later step of the run reads it and
    // writes it through what is held, never through its name again.
    const updt::HeldDir &dir = updt::UseHeldBootBackup();
    if (!dir) {
        if (errno == ENOENT)
            QLOG_ERR("cannot look at [%s], errno = %d", szDir, ENOENT);
        return UPDT_ERR_BACKUP;
    }
    // Each saved file is proven by the restore of its own part (the boot
    // loader, the images) before that part is written; a mark that cannot be
    // read proves none of them.
    std::string kept;
    if (!updt::KeepMark(dir, kept)) {
        QLOG_ERR("the backup of an unfinished update in [%s] is damaged: nothing is written, "
                 "the backup is kept",
                 szDir);
        return UPDT_ERR_BACKUP;
    }
    return 0;
}

int updt::CheckBootBackupBeforeUse() {
    // Only a marked backup is looked at before the backup step, which checks
    // the directory it saves into itself: a run that saves nothing (-g) is
    // not stopped by whatever someone left under the name.
    return UPDTCheckUnfinishedBootBackup();
}

namespace {

// The boot images of an unfinished update back on the mounted boot device
// or eMMC boot partition: 0, UPDT_ERR_BOOT_PARTITION when it cannot be
// mounted, UPDT_ERR_BACKUP when they are not put back (kept).
int RecoverBootImages(int blUsbBoot) {
    if (blUsbBoot) {
        if (updt::MountBootDevice() != 0) {
            QLOG_ERR("fail to unlock boot partition");
            return UPDT_ERR_BOOT_PARTITION;
        }
        int iImages = UPDTRecoverUnfinishedBootImages(gPatchInfo, gPatchInfoCount);
        QUORBootUmount();
        return iImages == 0 ? 0 : UPDT_ERR_BACKUP;
    }
    if (UPDTMountEmmcBootPartition() != 0)
        return UPDT_ERR_BOOT_PARTITION;
    int iImages = UPDTRecoverUnfinishedBootImages(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UPDTUmount(UPDT_BOOT_MOUNT_POINT);
    return iImages == 0 ? 0 : UPDT_ERR_BACKUP;
}

} // namespace

extern "C" int UPDTRecoverUnfinishedUpdate(int blUsbBoot) {
    char dir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return UPDT_ERR_BACKUP;
    // Every part goes back on the proof of its own copy, whatever became of
    // the others: one damaged copy never leaves another part as the cut left
    // it. A part that is not put back keeps its backup and mark.
    int iLoader = 0, iImages = 0, iFlash = 0;
    if ((blUsbBoot || gblEmmcBoot) && MarkedAt(dir) && !updt::BootBackupPassedOver(dir)) {
        // Nothing is taken from a directory that is not the system's own.
        if (int iCheck = updt::CheckBootBackupBeforeUse(); iCheck != 0)
            return iCheck;
        if (blUsbBoot && UPDTRecoverUnfinishedBootLoader() != 0)
            iLoader = UPDT_ERR_BOOT_PARTITION;
        iImages = RecoverBootImages(blUsbBoot);
    }
    if (!blUsbBoot && UPDTRecoverUnfinishedFlash() != 0)
        iFlash = UPDT_ERR_BACKUP;
    // The boot loader's refusal first: without it the appliance may not start.
    return iLoader != 0 ? iLoader : iImages != 0 ? iImages : iFlash;
}
