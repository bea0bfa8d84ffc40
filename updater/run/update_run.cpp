// The update run: from entering the update directory through the analysis,
// the flash update and the post-action to the rollback step, the common end
// and the failure end.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "analysis/analyze.h"
#include "boot/boot_branch.h"
#include "boot/boot_images.h"
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "flash/flash.h"
#include "flash/flash_backup.hpp"
#include "flash/flash_branch.h"
#include "post/post_action.h"
#include "common/progress.h"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor.h"
#include "run/update_run.h"
#include "uboot/uboot.h"
#include "common/updater.h"

namespace {

constexpr long kMtdBufferSyscall = 405;
constexpr const char kManutil[] = "updater_manutil";
constexpr const char kNoFlashUpdate[] = "noflashupdate";
constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kResetReasonBuild[] = "7135";

bool ExistsInUpdaterDir(const char *szName) {
    char szPath[512];
    if (!updt::UpdateDirFile(szPath, sizeof szPath, szName))
        return false;
    return qlibc::entry_exists(szPath, true);
}

struct Run {
    const UPDT_RUN_OPTIONS &opt;
    int iResult = UPDT_OK;
    UPDT_STAGE cStage = UPDT_STAGE_ANALYSIS;
    PATCH_VERSION_INFO patch{};
    UPDT_FLASH_STATE flash{}; // the flash directory the RedBoot branch read; goes with the run
    bool blFlashSkipped = false;

    void Fail(int iRes, UPDT_STAGE cAt) {
        iResult = iRes;
        cStage = cAt;
    }
};

// Returns false when the run must stop; the result says where it goes.
bool EnterUpdaterDir(Run &run) {
    if (::chdir(updt::UpdateDir()) != 0) {
        int e = errno;
        QLOG_ERR("fail to chdir, errno = %d, %s", e, std::strerror(e));
        run.Fail(UPDT_ERR_CHDIR, UPDT_STAGE_ANALYSIS);
        return false;
    }
    return true;
}

bool Analyze(Run &run) {
    if (run.opt.blSmallUpdate) {
        if (UPDTCheckSmallUpdateUnique() != 0) {
            run.Fail(UPDT_ERR_UNIQUE_MISMATCH, UPDT_STAGE_ANALYSIS);
            return false;
        }
        return true;
    }
    if (gblGroupUpdate)
        return true;
    int iRes = UPDTAnalyze(gblNetInstall, &run.patch);
    if (iRes != 0) {
        int e = errno;
        QLOG_ERR("fail to analyze, error = %d, %s", iRes, std::strerror(e));
        run.Fail(iRes, UPDT_STAGE_ANALYSIS);
        return false;
    }
    return true;
}

void RunManutil() {
    if (!ExistsInUpdaterDir(kManutil))
        return;
    QLOG_ERR("%s exist, execute %s", kManutil, kManutil);
    char szPath[512];
    if (!updt::UpdateDirFile(szPath, sizeof szPath, kManutil)) {
        QLOG_ERR("Fail to execute %s", kManutil);
        return;
    }
    if (QLIBCProcExecl(szPath, updt::UpdateDir(), gszVolume, nullptr, nullptr) != 0)
        QLOG_ERR("Fail to execute %s", szPath);
}

// Whether a marked backup of an unfinished update is there: where the backup
// pointer names one, or in this run's own places.
bool UnfinishedBackupFound() {
    if (UPDTPointedBackup(updt::kBackupDirName) != nullptr ||
        UPDTPointedBackup(updt::kBootBackupDirName) != nullptr)
        return true;
    const std::string dir = updt::BackupDir();
    if (updt::Marked(updt::HeldDir::Look(dir)))
        return true;
    char szPath[4096];
    return updt::BootBackupPath(szPath, sizeof szPath) &&
           updt::Marked(updt::HeldDir::Look(szPath)) && !updt::BootBackupPassedOver(szPath);
}

// Whether this system has a boot partition or boot device that the boot
// images' backup (quorb@ckup) covers.
bool HasBootImages(int blUsbBoot) {
    return blUsbBoot || gblEmmcBoot;
}

// A marked quorb@ckup on a system with neither a boot device nor an eMMC boot
// partition: no run here saves one, so it comes from a run that took this
// system for another kind (or from another system, or was put there). What
// it covers cannot be put back or checked here, and the platform facts that
// say it is not needed are the kind of facts that read otherwise when it was
// made: the run writes nothing, lets nothing of it go and fails. Logged once.
bool ForeignBootBackup() {
    char szDir[4096];
    if (!updt::BootBackupPath(szDir, sizeof szDir) || !updt::Marked(updt::HeldDir::Look(szDir)) ||
        updt::BootBackupPassedOver(szDir))
        return false;
    QLOG_ERR("[%s] holds the boot images' backup of an unfinished update, but this system has "
             "no boot device or eMMC boot partition to put it back on: nothing is written, the "
             "backup is kept",
             szDir);
    return true;
}

// What refuses every restore before anything is written: 0, or the run's
// result. Each saved copy is checked against its mark by the restore of its
// own part (UPDTRecoverUnfinishedUpdate), before that part is written.
int CheckUnfinishedBackups(int blUsbBoot) {
    if (UPDTCheckBackupPointer() != 0)
        return UPDT_ERR_BACKUP;
    if (!HasBootImages(blUsbBoot) && ForeignBootBackup())
        return UPDT_ERR_BACKUP;
    return 0;
}

// A run that leaves the flash alone still finds the flash, boot partition or
// boot loader of an unfinished update as a cut left them: it puts them back
// from their marked backup first, as a flash update does, so that nothing
// mixed stays behind a run that ends well. When that cannot be done the run
// ends with the backup kept.
bool RecoverBeforeSkippedFlash(Run &run) {
    if (UPDTCheckBackupPointer() != 0) {
        run.Fail(UPDT_ERR_BACKUP, UPDT_STAGE_ANALYSIS);
        return false;
    }
    if (!UnfinishedBackupFound())
        return true;
    QLOG_ERR("restoring the backup of an unfinished update before an update that leaves the "
             "flash alone");
    UPDTSelectPatchTables(run.opt.blUsbBoot);
    int iRes = CheckUnfinishedBackups(run.opt.blUsbBoot);
    if (iRes == 0)
        iRes = UPDTRecoverUnfinishedUpdate(run.opt.blUsbBoot);
    if (iRes != 0) {
        run.Fail(iRes, UPDT_STAGE_ANALYSIS);
        return false;
    }
    return true;
}

// The backups whose marks a run that ended well lets go: b@ckup as the run
// made and holds it (else as its name leads, as its release finds it), and
// quorb@ckup as the run holds it (else, when a mark is seen under its name,
// opened and judged once and held from then on). No boot backup is added
// when nothing is marked under its name and the run holds none, nor when a
// run that saves nothing passes it over.
struct ReleasedBackup {
    updt::HeldDir own; // what this list opened itself
    const updt::HeldDir *dir = nullptr;
    int (*release)() = nullptr;
    std::string kept;
    bool blKept = false;
};

void AddFlashBackup(std::vector<ReleasedBackup> &out) {
    ReleasedBackup b;
    b.release = UPDTClearFlashBackupMark;
    if (const updt::HeldDir *held = updt::HeldFlashBackup(); held != nullptr) {
        b.dir = held;
    } else if (const std::string dir = updt::BackupDir(); !dir.empty()) {
        // Nothing under its name (or no directory) holds no mark; what
        // cannot be looked at is kept as a mark that cannot be read.
        b.own = updt::HeldDir::Look(dir);
        if (!b.own && (errno == ENOENT || errno == ENOTDIR))
            return;
    }
    out.push_back(std::move(b));
}

void AddBootBackup(std::vector<ReleasedBackup> &out) {
    if (!updt::HeldBootBackup()) {
        char szBoot[4096];
        if (!updt::BootBackupPath(szBoot, sizeof szBoot)) {
            ReleasedBackup b;
            b.release = UPDTReleaseBootImageBackup; // kept fails: the run ends with 15
            out.push_back(std::move(b));
            return;
        }
        if (!updt::Marked(updt::HeldDir::Look(szBoot)) || updt::BootBackupPassedOver(szBoot))
            return;
    }
    ReleasedBackup b;
    b.dir = &updt::UseHeldBootBackup();
    b.release = UPDTReleaseBootImageBackup;
    out.push_back(std::move(b));
}

// Lets go of the backups this run marked, now that the update has ended
// well: false when a mark stays (logged). The flash's mark goes first, then
// the boot backup's in one rewrite of it: the boot images, the files saved
// with them and the boot loader's copy together, so that a cut leaves all of
// them marked or none. When one cannot be removed, those already removed are
// written back as they were, so that the next run puts back every part of
// the update alike, never a part of it.
bool ReleaseBackups(const Run &run) {
    if (run.blFlashSkipped)
        return true;
    std::vector<ReleasedBackup> held;
    AddFlashBackup(held);
    // Only a system with boot images saved any of them.
    if (HasBootImages(run.opt.blUsbBoot))
        AddBootBackup(held);
    // Each mark is kept before any goes.
    bool ok = true;
    for (ReleasedBackup &h : held) {
        const updt::HeldDir &dir = h.dir != nullptr ? *h.dir : h.own;
        h.blKept = dir && updt::KeepMark(dir, h.kept);
        ok = ok && h.blKept;
    }
    std::size_t released = 0;
    for (; ok && released < held.size(); ++released)
        ok = held[released].release() == 0;
    if (ok)
        return true;
    QLOG_ERR("the update is done, but the mark of its backup cannot be removed: a later run "
             "would take it for an unfinished update");
    // Every mark tried, the one that failed among them (it may be gone all
    // the same), goes back as it was.
    for (std::size_t i = 0; i < released; ++i) {
        ReleasedBackup &h = held[i];
        const updt::HeldDir &dir = h.dir != nullptr ? *h.dir : h.own;
        if (!h.blKept || h.kept.empty())
            continue; // never read, or it had no mark
        if (updt::PutBackMark(dir, h.kept))
            QLOG_ERR("the mark of [%s] is written back: a later run puts the whole update back",
                     dir.Path().c_str());
        else
            QLOG_ERR("fail to write the mark of [%s] back: a later run may put back only part "
                     "of the update",
                     dir.Path().c_str());
    }
    return false;
}

// Returns false when the run must stop (result and stage set); *pNext then
// tells whether the rollback step follows.
bool FlashUpdate(Run &run, UPDT_NEXT_STEP *pNext) {
    *pNext = UPDT_NEXT_COMMON_END;
    QLOG_ERR("==== Start flash update ====");
    UPDTSelectPatchTables(run.opt.blUsbBoot);
    if (!EnterUpdaterDir(run))
        return false;

    UPDTSetProgress(UPDT_STAGE_ANALYSIS, 10);
    if (UPDTSetMtdDriverBuffer(1) != 0) {
        run.Fail(UPDT_ERR_MTD_BUFFER, UPDT_STAGE_ANALYSIS);
        return false;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 0);
    run.cStage = UPDT_STAGE_PATCH;
    // Every part that an unfinished update left marked goes back before
    // anything of this run is saved or written; a part whose backup fails
    // its check stops the run, kept.
    int iCheck = CheckUnfinishedBackups(run.opt.blUsbBoot);
    if (iCheck == 0 && UnfinishedBackupFound())
        iCheck = UPDTRecoverUnfinishedUpdate(run.opt.blUsbBoot);
    if (iCheck != 0) {
        run.Fail(iCheck, UPDT_STAGE_PATCH);
        return false;
    }
    if (QUORRedBootUpdCheckAndApply() != 0) {
        QLOG_ERR("fail to check if the uboot update is needed");
        run.Fail(UPDT_ERR_PATCH_INFO, UPDT_STAGE_PATCH);
        return false;
    }

    UPDT_NEXT_STEP next = UPDT_NEXT_COMMON_END;
    int iRes;
    if (run.opt.blUsbBoot) {
        iRes = UPDTBootDeviceBranch(run.opt.blSmallUpdate, &next);
    } else {
        iRes = 0;
        if (gblEmmcBoot)
            iRes = UPDTEmmcBranch(run.opt.blSmallUpdate);
        // A failed rewrite is logged by the branch itself.
        if (iRes == 0)
            iRes = UPDTRedBootBranch(&run.flash, &next);
    }
    if (iRes != 0) {
        run.Fail(iRes, UPDT_STAGE_PATCH);
        if (next != UPDT_NEXT_CONTINUE) {
            *pNext = next;
            return false;
        }
    }
    QLOG_ERR("==== Finish flash update ====");
    return true;
}

// The rollback step, then the removal of b@ckup. When the flash could not be
// written back, b@ckup is the only copy of the old flash and stays.
// On a boot device it puts nothing of the boot branch back: the new images
// and the new boot loader stay, and so do the marks of both, the boot
// loader's copy with them (only a run that ends well lets them go, in one
// rewrite of the mark). The next run then puts the boot loader and the
// images of before this update back alike. Letting both go here would leave
// a whole set too, but would give up the only copy of the old one after a
// failed update; letting go of one alone would leave a set no package
// brought.
void RollBackStep(Run &run) {
    bool blKeepBackup = false;
    if (!gblGroupUpdate && !run.blFlashSkipped) {
        if (gblEmmcBoot)
            UPDTEmmcRollBack();
        if (!run.flash.records.empty()) {
            if (UPDTRedBootRollBack(&run.flash) < 0 || UPDTClearFlashBackupMark() != 0)
                blKeepBackup = true;
        }
        UPDTRemoveStagedFiles();
    }
    if (blKeepBackup)
        QLOG_ERR("keep %s/%s: the flash was not restored", updt::UpdateDir(), updt::kBackupDirName);
    else
        UPDTRemoveBackupDir();
}

// Common end and failure end; returns the run's result.
int EndRun(Run &run, qlibc::unique_fd &savedDir) {
    // The boot loader's copy goes once the release took its line off; after
    // any failure it stays, marked with the boot images.
    updt::RemoveReleasedBootLoaderCopy();
    if (UPDTSetMtdDriverBuffer(0) != 0)
        run.iResult = UPDT_ERR_MTD_BUFFER;
    if (::fchdir(savedDir.get()) != 0)
        run.iResult = UPDT_ERR_RESTORE_CWD;
    savedDir.reset();
    if (run.iResult == UPDT_OK) {
        UPDTSetProgress(run.cStage, 0);
        return UPDT_OK;
    }
    return UPDTFailureEnd(run.cStage, run.iResult);
}

} // namespace

extern "C" int UPDTSetMtdDriverBuffer(int blReserve) {
    // The appliance's call takes the one number. A null second argument keeps
    // a kernel whose 405 is another call (clock_adjtime64 on 32-bit kernels
    // since 5.1, and under qemu-user) from reading a stray register as a
    // clock structure: that call then fails with EFAULT and changes nothing,
    // and the appliance's own call, which reads no memory, never answers so.
    // Such a kernel does not have the call.
    long ret = ::syscall(kMtdBufferSyscall, blReserve, nullptr);
    if (ret == 0)
        return 0;
    int e = errno == EFAULT ? ENOSYS : errno;
    // One text for both directions: a refused release is logged as "malloc" too.
    QLOG_ERR("fail to malloc mtd driver buffer, error = %d, %s", e, std::strerror(e));
    if (e == ENOSYS)
        return 0;
    // Whether the text could be written does not matter here, and is not
    // logged.
    (void)QLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY,
                               "Please reboot the system and upgrade immediately.",
                               UPDT_MESSAGE_LINE_FORMAT);
    return UPDT_ERR_MTD_BUFFER;
}

extern "C" int QUORRedBootUpdCheckAndApply(void) {
    if (::access(kBootLoaderScript, F_OK) != 0) {
        QLOG_FILE_FN(LOG_ERR, "Skip bootloader update, no %s exists", kBootLoaderScript);
        return 0;
    }
    char szCmd[64];
    std::snprintf(szCmd, sizeof szCmd, "/bin/sh %s", kBootLoaderScript);
    if (std::system(szCmd) < 0) {
        QLOG_FILE_PLACE(LOG_ERR, ":Execute %s Error", szCmd);
        return -1;
    }
    return 0;
}

extern "C" void UPDTRemoveBackupDir(void) {
    const std::string dir = updt::BackupDir();
    const char *szPath = dir.c_str();
    if (dir.empty()) {
        QLOG_ERR("fail to remove %s [%d]", updt::kBackupDirName, -1);
        return;
    }
    // A backup still marked belongs to an update whose flash was not put back
    // (this run's or an earlier one's): it is the only good copy.
    if (updt::Marked(updt::HeldDir::Look(dir))) {
        QLOG_ERR("keep %s: it holds the backup of an unfinished update", szPath);
        return;
    }
    // Never removed while the pointer names it: that line would stop every
    // later run.
    if (UPDTUnlistBackupDir(szPath) != 0)
        return;
    int iRet = QLIBCProcExecl("/bin/rm", "-rf", "--", szPath, nullptr);
    if (iRet != 0)
        QLOG_ERR("fail to remove %s [%d]", szPath, iRet);
}

extern "C" int UPDTFailureEnd(UPDT_STAGE cStage, int iResult) {
    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof szBuild, 0) <
        0)
        QLOG_ERR("Failed to get build number " QLIBC_ERRFMT, QLIBC_ERRARGS);
    if (std::strcmp(szBuild, kResetReasonBuild) == 0) {
        QLOG_ERR("Start reset reason for v.%s ", szBuild);
        UPDTResetServiceReason();
    } else {
        QLOG_ERR("No need to reset reason for v.%s ", szBuild);
    }
    char szText[128];
    std::snprintf(szText, sizeof szText, "Failed to accomplish the update! (errno = %d)", iResult);
    QLOG_ERR("%s", szText);
    UPDTWriteUpdateLog(szText);
    UPDTSetProgress(cStage, -iResult);
    return iResult;
}

extern "C" int UPDTUpdateRun(const UPDT_RUN_OPTIONS *pOptions) {
    Run run{*pOptions};
    // Before anything else: where an unfinished update left its backups.
    UPDTLoadBackupPointer();

    qlibc::unique_fd savedDir(::open(".", O_RDONLY | O_CLOEXEC));
    if (!savedDir) {
        int e = errno;
        QLOG_ERR("fail to open current directory. errno=%d, %s", e, std::strerror(e));
        return UPDTFailureEnd(UPDT_STAGE_ANALYSIS, UPDT_ERR_OPEN_CWD);
    }

    updt::SetUpdateDirFromProgram(pOptions->szProgramPath);
    if (!EnterUpdaterDir(run))
        return EndRun(run, savedDir);
    updt::SetUpdateDirAbsolute();

    if (!Analyze(run))
        return EndRun(run, savedDir);

    RunManutil();

    UPDT_NEXT_STEP next = UPDT_NEXT_COMMON_END;
    if (ExistsInUpdaterDir(kNoFlashUpdate)) {
        QLOG_ERR("==== Skip flash update ====");
        run.blFlashSkipped = true;
        if (!RecoverBeforeSkippedFlash(run))
            return EndRun(run, savedDir);
    } else if (!FlashUpdate(run, &next)) {
        if (next == UPDT_NEXT_ROLLBACK)
            RollBackStep(run);
        return EndRun(run, savedDir);
    }

    int iPost = UPDTPostAction(pOptions->blSmallUpdate, pOptions->blKeepRecoverCopy,
                               pOptions->blForceExtract, &run.patch);
    if (iPost != 0) {
        run.Fail(iPost, UPDT_STAGE_POST);
    } else {
        run.cStage = pOptions->blFinalStageS ? UPDT_STAGE_DONE_S : UPDT_STAGE_DONE;
        if (run.iResult == UPDT_OK) {
            // The marks go before the update is reported done: one that
            // stays makes this run a failure.
            if (!ReleaseBackups(run)) {
                run.Fail(UPDT_ERR_BACKUP, run.cStage);
                return EndRun(run, savedDir);
            }
            UPDTSetProgress(run.cStage, 0);
            QLOG_ERR("Congratulations!! The update has been completed!!");
            UPDTWriteUpdateLog("Congratulations!! The update has been completed!!");
            UPDTRemoveBackupDir();
            return EndRun(run, savedDir);
        }
    }
    RollBackStep(run);
    return EndRun(run, savedDir);
}
