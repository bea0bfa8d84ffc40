// The boot images' backup across runs: a restore that is checked against the
// saved copies before the backup is let go, the restore that a run makes
// first when an earlier one was cut off between saving and ending, and the
// release of the backup once a run has ended well.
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

bool SameFiles(const char *szA, const char *szB) {
    qlibc::unique_fd a(::open(szA, O_RDONLY | O_CLOEXEC)), b(::open(szB, O_RDONLY | O_CLOEXEC));
    struct stat sa, sb;
    if (!a || !b || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0 ||
        sa.st_size != sb.st_size)
        return false;
    return qlibc::same_contents(a.get(), b.get(), static_cast<unsigned long long>(sa.st_size),
                                65536);
}

// The partition names of the rows to restore, one per line.
std::string RowNames(const PATCH_INFO *pInfo, int nRows) {
    std::string names;
    for (int i = 0; i < nRows; ++i)
        if (pInfo[i].fNeedUpdate == 1)
            names += std::string(pInfo[i].szPartName) + "\n";
    return names;
}

// Whether every restored row is on the partition as its saved copy is, and a
// row without a saved copy is absent from the partition.
bool RestoredAsSaved(const PATCH_INFO *pInfo, int nRows) {
    bool ok = true;
    for (int i = 0; i < nRows; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fNeedUpdate != 1)
            continue;
        char saved[updt::kBootCmdSize], live[updt::kBootCmdSize];
        if (!updt::BootBackupPath(saved, sizeof saved, row.szPartName) ||
            !qlibc::format_to(live, sizeof live, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.szPartName)) {
            ok = false;
            continue;
        }
        const bool blSaved = qlibc::entry_exists(saved);
        if (blSaved ? !SameFiles(saved, live) : qlibc::entry_exists(live)) {
            QLOG_ERR("[%s] differs from its backup [%s] after the restore", live, saved);
            ok = false;
        }
    }
    return ok;
}

// Whether every row to restore has its saved copy as the mark records it,
// or a record that there was nothing to save (never for a required row).
// Checked before anything is written.
bool BackupProves(const char *szDir, const PATCH_INFO *pInfo, int nRows) {
    bool ok = true;
    for (int i = 0; i < nRows; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fNeedUpdate != 1)
            continue;
        switch (updt::CheckSavedFile(updt::HeldDir::Look(szDir), row.szPartName)) {
        case UPDT_BACKUP_FILE_SAVED:
            break;
        case UPDT_BACKUP_FILE_ABSENT:
            if (row.fRequired) {
                // A required image was always saved: without it the backup
                // cannot tell what the partition held.
                QLOG_ERR("the backup of [%s] is missing from [%s]", row.szPartName, szDir);
                ok = false;
            }
            break;
        case UPDT_BACKUP_FILE_UNLISTED:
            QLOG_ERR("the mark of [%s] does not list [%s]", szDir, row.szPartName);
            ok = false;
            break;
        default:
            ok = false;
            break;
        }
    }
    return ok;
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
    char dir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return -1;
    // The other files the install changes, where the mark says they were
    // saved with the images.
    std::vector<PATCH_INFO> rows(pInfo, pInfo + nRows);
    for (const PATCH_INFO &row : updt::CompanionRows(pInfo, nRows))
        if (updt::MarkLists(updt::HeldDir::Look(dir), row.szPartName) == updt::Listing::kListed)
            rows.push_back(row);
    const int n = static_cast<int>(rows.size());
    if (!BackupProves(dir, rows.data(), n)) {
        QLOG_ERR("the backup [%s] is damaged: nothing is written back, the backup is kept", dir);
        return -1;
    }
    int iRestore = QUORBootRestorePatch(rows.data(), n);
    if (iRestore != 0 || !RestoredAsSaved(rows.data(), n) ||
        !qlibc::sync_directory(UPDT_BOOT_MOUNT_POINT)) {
        QLOG_ERR("the boot images are not restored; the backup [%s] is kept", dir);
        return -1;
    }
    // Only now is the backup no longer the only good copy.
    return updt::RemoveFromMark(updt::HeldDir::Look(dir), RowNames(rows.data(), n).c_str()) == 0
               ? 0
               : -1;
}

extern "C" int UPDTRecoverUnfinishedBootImages(const PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    RemoveStaleTemps(pInfo, nRows);
    char dir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(dir, sizeof dir) || !updt::Marked(updt::HeldDir::Look(dir)) ||
        updt::BootBackupPassedOver(dir))
        return 0;
    // The rows the unfinished update saved; the mark may also list the boot
    // loader's copy, which its own step puts back.
    std::vector<PATCH_INFO> rows(pInfo, pInfo + nRows);
    bool blAny = false;
    for (PATCH_INFO &row : rows) {
        row.fNeedUpdate =
            updt::MarkLists(updt::HeldDir::Look(dir), row.szPartName) == updt::Listing::kListed;
        blAny = blAny || row.fNeedUpdate == 1;
    }
    if (!blAny)
        return 0;
    QLOG_ERR("found the boot images of an unfinished update in [%s]: restoring them", dir);
    if (UPDTRestoreBootImages(rows.data(), nRows) != 0) {
        QLOG_ERR("fail to restore the boot images of an unfinished update; the backup [%s] is "
                 "kept",
                 dir);
        return -1;
    }
    QLOG_ERR("the boot images are restored from [%s] and verified", dir);
    return 0;
}

extern "C" int UPDTReleaseBootImageBackup(void) {
    char dir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return -1;
    std::vector<PATCH_INFO> rows(gDefBootDevPatchInfo,
                                 gDefBootDevPatchInfo + UPDT_BOOTDEV_PATCH_ROWS);
    for (PATCH_INFO &row : rows)
        row.fNeedUpdate = 1;
    std::string names = RowNames(rows.data(), UPDT_BOOTDEV_PATCH_ROWS);
    for (const PATCH_INFO &row : updt::CompanionRows(rows.data(), UPDT_BOOTDEV_PATCH_ROWS))
        names += std::string(row.szPartName) + "\n";
    names += std::string(gUBootPatchInfo[0].szFileName) + "\n"; // in the same rewrite
    const updt::HeldDir held = updt::HeldDir::Look(dir);
    if (!held)
        return errno == ENOENT ? 0 : -1;
    return updt::RemoveFromMark(held, names.c_str());
}

extern "C" int UPDTCheckUnfinishedBootBackup(void) {
    char dir[updt::kBootCmdSize];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return UPDT_ERR_BACKUP;
    if (!updt::Marked(updt::HeldDir::Look(dir)) || updt::BootBackupPassedOver(dir))
        return 0;
    // A marked directory is taken from only when it is this system's own:
    // not a link, nor a directory that someone else owns or may write.
    if (!updt::BootBackupDirUsable(false))
        return UPDT_ERR_BACKUP;
    // Each saved file is proven by the restore of its own part (the boot
    // loader, the images) before that part is written; a mark that cannot be
    // read proves none of them.
    std::string kept;
    if (!updt::KeepMark(updt::HeldDir::Look(dir), kept)) {
        QLOG_ERR("the backup of an unfinished update in [%s] is damaged: nothing is written, "
                 "the backup is kept",
                 dir);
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
    if ((blUsbBoot || gblEmmcBoot) && updt::Marked(updt::HeldDir::Look(dir)) &&
        !updt::BootBackupPassedOver(dir)) {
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
