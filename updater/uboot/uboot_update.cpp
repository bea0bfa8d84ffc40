// Rewrites the boot loader partition on boot-device systems, keeping the old one to put back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/progress.h"
#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "common/updater.h"
#include "uboot/uboot.h"
#include "uboot/uboot_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"

namespace {

constexpr size_t kDdCmdSize = 256;
constexpr const char kCmdlineTest[] = "cat /proc/cmdline | grep " UPDT_UBOOT_SKIP_WORD;

// Whether the kernel command line asks to leave the boot loader alone.
bool SkipRequested() {
    qlibc::unique_popen p(::popen(kCmdlineTest, "r"));
    if (!p) {
        QLOG_TEXT(LOG_ERR, "Cannot execute %s", kCmdlineTest);
        return false;
    }
    char line[4096];
    for (int i = 0; i < 3; ++i) {
        if (std::fgets(line, sizeof line, p.get()) != nullptr && line[0] != '\0') {
            p.close();
            QLOG_ERR("%s Flag found, skipping uboot update\n", UPDT_UBOOT_SKIP_WORD);
            return true;
        }
        ::sleep(1);
    }
    return false;
}

// `/bin/dd if=<from> of=<to>` with both paths quoted; false when it does not
// fit its 256 bytes.
bool DdCommand(char (&cmd)[kDdCmdSize], const char *szFrom, const char *szTo) {
    std::string from = updt::Word(szFrom), to = updt::Word(szTo);
    return !from.empty() && !to.empty() &&
           qlibc::format_to(cmd, sizeof cmd, "/bin/dd if=%s of=%s", from.c_str(), to.c_str());
}

// The old boot loader's copy that this run's step saved and kept, marked
// with the boot images, once the new boot loader was written and verified:
// its line goes with theirs, in one rewrite of the mark, when the run ends
// well (UPDTReleaseBootImageBackup), so that a cut or a failure anywhere
// before leaves the whole update marked, never the images without the boot
// loader.
bool gblCopyKept = false;

} // namespace

void updt::RemoveReleasedBootLoaderCopy() {
    const updt::HeldDir &held = updt::HeldBootBackup();
    if (!gblCopyKept || !held)
        return;
    gblCopyKept = false;
    const char *szName = gUBootPatchInfo[0].szFileName;
    struct stat st;
    if (!held.StatAt(szName, st))
        return;
    // Still marked: it is the old boot loader of an unfinished update. A
    // mark that cannot be read may list it: it stays.
    if (updt::MarkLists(held, szName) == updt::Listing::kUnlisted)
        held.Unlink(szName);
}

namespace {

// Every part of the step logs as the step itself: "Function(42): text", and
// with the source file in front where the step's own log has it.
constexpr char kStep[] = "UpdateUBootWithQuorbootPresent";
#define STEP_LOG(fmt, ...) QLOG_AT(LOG_ERR, kStep, __LINE__, fmt, ##__VA_ARGS__)
#define STEP_FILE_LOG(fmt, ...) QLOG(LOG_ERR, "%s(%d): " fmt, kStep, __LINE__, ##__VA_ARGS__)

// One run of the boot-loader step: what it found and did so far, and its
// parts in the order they run.
class LoaderStep {
  public:
    int Run();

  private:
    int result_ = 0;
    PATCH_INFO row_ = gUBootPatchInfo[0];
    char dir_[updt::kBootLoaderPathSize] = "";
    char dev_[32] = "";
    // A copy of the old boot loader was saved and marked.
    bool saved_ = false;
    // The copy must stay as it is, marked.
    bool keepSaved_ = false;
    // The new boot loader is written and verified.
    bool written_ = false;
    // quorb@ckup as the run holds it, judged before the save: the copy, its
    // mark, the write back and the removal all go through it.
    const updt::HeldDir *held_ = nullptr;

    enum class Need { kUpdate, kNothing, kFailed };
    Need Compare();
    bool SaveOldLoader();
    bool WriteNewLoader();
    int RollBack();
    void SettleCopy();
    int Finish();
    int Failed();
};

// Whether the package's boot loader differs from the flash's (row_ and dev_
// filled in then); kNothing when the step has nothing to do.
LoaderStep::Need LoaderStep::Compare() {
    if (SkipRequested())
        return Need::kNothing;
    struct stat st;
    if (::stat(row_.szFileName, &st) != 0) {
        STEP_FILE_LOG("file [%s] not included in the patch package, skipping uboot update",
                      row_.szFileName);
        return Need::kNothing;
    }
    row_.ulDataLen = static_cast<uint32_t>(st.st_size);
    const int iChanged = UPDTIsUBootChanged(&row_.szFileName, &row_.ulDataLen);
    if (iChanged < 0) {
        // A comparison that could not be made is a failure of this step,
        // never "unchanged".
        STEP_LOG("fail to compare %s with the flash", row_.szFileName);
        return Need::kFailed;
    }
    if (iChanged == 0) {
        QLOG_TEXT(LOG_ERR, "Skipping %s due to the checksum matches", row_.szFileName);
        return Need::kNothing;
    }
    if (FillupPatchInfoWithSpecifiedMTD(&row_, dev_, sizeof dev_) != 0) {
        dev_[0] = '\0';
        STEP_LOG("Filling up the Patch info failed, skipping uBoot update.");
        return Need::kNothing;
    }
    return Need::kUpdate;
}

// Saves the old boot loader into the held quorb@ckup and marks it, before
// the erase. True also when there is nothing to save (-g, erased flash).
bool LoaderStep::SaveOldLoader() {
    // Erased flash is no old boot loader: it is not saved as one, and a
    // failed write then has nothing to go back to.
    const bool blErased = updt::AllErased(dev_);
    if (blErased)
        QLOG_ERR("%s holds no boot loader (erased flash): there is nothing to save", dev_);
    if (gblGroupUpdate || blErased)
        return true;
    // Checked once and written only through what was checked: dd writes in
    // the directory itself, not at its name. The run's quorb@ckup (the
    // images saved into it) while its name still leads to it; else the
    // directory opened to save into, held from then on.
    if (!updt::HeldBootBackup() || !updt::HeldBootBackup().StillNamed())
        updt::HoldBootBackup(updt::OpenBootBackupDirToSave(false));
    if (!updt::HeldBootBackup()) {
        if (errno == ENOENT)
            QLOG_ERR("cannot look at [%s], errno = %d", dir_, ENOENT);
        STEP_LOG("Backup Target MTD failed.");
        return false;
    }
    held_ = &updt::HeldBootBackup();
    // The copy of an unfinished update is put back at the start of the
    // branch; one still marked here is never overwritten.
    if (updt::MarkLists(*held_, row_.szFileName) != updt::Listing::kUnlisted) {
        QLOG_ERR("keep [%s]: it holds the backup of an unfinished update",
                 held_->Show(row_.szFileName).c_str());
        keepSaved_ = true;
        return false;
    }
    // The mark, written and synced with the copy before the erase, tells a
    // run after a power cut that the copy is the old boot loader. That run
    // finds the directory by its name: the name must still lead to the
    // directory written. dd makes the copy new (whatever stood under its
    // name, a link included, is not written through), and it is writable by
    // no one else.
    saved_ = true;
    char cmd[kDdCmdSize];
    if (!DdCommand(cmd, dev_, row_.szFileName) ||
        updt::SaveByCommand(*held_, row_.szFileName, cmd) != 0 ||
        updt::AddToMark(*held_, row_.szFileName) != 0 || !held_->StillNamed()) {
        STEP_LOG("Backup Target MTD failed.");
        return false;
    }
    return true;
}

bool LoaderStep::WriteNewLoader() {
    char image[updt::kBootLoaderPathSize];
    written_ = updt::UpdateDirFile(image, sizeof image, row_.szFileName) &&
               UpdMTDWithSpecifiedPatchInfo(&row_, dev_, image) == 0;
    return written_;
}

// The saved copy goes back the way a new image goes in (erase, write,
// verify), so that a partly written boot loader is never taken for a
// restored one; the file written is the one checked, through the directory
// held since the save.
int LoaderStep::RollBack() {
    STEP_LOG("fail to patch new binaries, rolling back!!");
    if (!saved_)
        return Failed();
    if (const qlibc::unique_fd copy = updt::CheckedBootLoaderCopy(*held_);
        copy && updt::WriteBackSaved(row_, dev_, *held_, copy.get()))
        return Finish();
    STEP_LOG("fail to roll back uboot");
    keepSaved_ = true;
    return Failed();
}

// What becomes of the saved copy and its line when the step ends.
void LoaderStep::SettleCopy() {
    if (held_ == nullptr || !saved_ || keepSaved_)
        return;
    const char *szName = gUBootPatchInfo[0].szFileName;
    if (written_) {
        // The new boot loader is in: its copy stays marked with the boot
        // images until the run lets them all go at its good end. A run that
        // fails after this step leaves them all marked, and the next one
        // puts back the boot loader and the images before this update
        // alike.
        gblCopyKept = true;
        return;
    }
    // The old boot loader is back (or was never erased): the mark goes
    // first, since a saved copy without it is only a stray file, while a
    // mark without its copy would stop every later run. A mark that stays
    // would make the next run write the old boot loader again: harmless
    // now, but the step then fails, with the copy kept. A removal that
    // failed is judged by what the mark holds now; a mark that cannot be
    // read may still list it.
    if (updt::RemoveFromMark(*held_, szName) != 0 &&
        updt::MarkLists(*held_, szName) != updt::Listing::kUnlisted) {
        QLOG_ERR("fail to clear the mark of [%s]", dir_);
        if (result_ == 0)
            result_ = UPDT_ERR_BACKUP;
    } else {
        held_->Unlink(szName);
    }
}

int LoaderStep::Finish() {
    // Whatever this step did or skipped, it never ends well with no boot
    // loader on the flash.
    if (result_ == 0 && dev_[0] != '\0' && updt::AllErased(dev_)) {
        QLOG_ERR("the boot loader partition %s is erased", dev_);
        QLOG_ERR("failed to Update Uboot in MTD");
        result_ = UPDT_ERR_BOOT_PARTITION;
        keepSaved_ = true;
    }
    SettleCopy();
    UPDTSetProgress(UPDT_STAGE_PATCH, 100);
    return result_;
}

int LoaderStep::Failed() {
    result_ = UPDT_ERR_BOOT_PARTITION;
    QLOG_ERR("failed to Update Uboot in MTD");
    return Finish();
}

int LoaderStep::Run() {
    UPDTSetProgress(UPDT_STAGE_PATCH, 70);
    QUORBootUmount();
    UPDTSetProgress(UPDT_STAGE_PATCH, 80);
    if (!updt::BootBackupPath(dir_, sizeof dir_))
        return Failed();
    switch (Compare()) {
    case Need::kNothing:
        return Finish();
    case Need::kFailed:
        result_ = UPDT_ERR_BOOT_PARTITION;
        QLOG_ERR("failed to Update Uboot in MTD");
        return Finish();
    case Need::kUpdate:
        break;
    }
    if (!SaveOldLoader())
        return Failed();
    if (WriteNewLoader())
        return Finish();
    return RollBack();
}

} // namespace

extern "C" int UpdateUBootWithQuorbootPresent(void) {
    LoaderStep step;
    return step.Run();
}
