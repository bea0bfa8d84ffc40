// Saves the flash partitions to be rewritten into the update directory's b@ckup.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "common/progress.h"
#include "common/update_dir.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"

namespace {

// The b@ckup this run made, held open from its making to the end of the run.
updt::HeldDir gHeld;

} // namespace

extern "C" int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The backup area is emptied and made again; its path is quoted, and a
    // command line that does not fit is not run. Whatever stood under the
    // name (a link, another user's directory) is removed with it: it never
    // receives the saved flash.
    gHeld.Reset();
    std::string dir = updt::BackupDir(), qdir;
    char szCmd[256];
    if (dir.empty() || !updt::ShellWord(dir.c_str(), qdir) ||
        !qlibc::format_to(szCmd, sizeof szCmd, "/bin/rm -rf -- %s", qdir.c_str())) {
        QLOG_FN(LOG_ERR, "backup directory [%s/%s] cannot be used", updt::UpdateDir(),
                updt::kBackupDirName);
        return -1;
    }
    // The backup of an unfinished update is the only good copy of the flash:
    // it is never emptied here.
    if (updt::Marked(updt::HeldDir::Look(dir))) {
        QLOG_ERR("keep [%s]: it holds the backup of an unfinished update", dir.c_str());
        return -1;
    }
    // Nor is it emptied while the pointer still names it: a cut before it is
    // made again would leave a line naming a directory that is gone.
    if (UPDTUnlistBackupDir(dir.c_str()) != 0)
        return -1;
    QLOG_TEXT(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0)
        return -1;
    // Made new here, with a mode that lets no one else write it whatever the
    // umask, no default ACL to hand rights to what is saved in it, and held
    // open from then on: a directory that came back under the name meanwhile
    // is not this run's, and whatever is put under the name later receives
    // nothing.
    gHeld.Reset();
    qlibc::own_dir made = qlibc::open_own_dir(dir.c_str(), true);
    if (!made.made) {
        QLOG_FN(LOG_ERR, "fail to create [%s], errno = %d", dir.c_str(),
                made.fault == qlibc::own_dir_fault::unreadable ? made.error : EEXIST);
        return -1;
    }
    updt::HeldDir held;
    if (!updt::AcceptFlashBackup(dir, std::move(made), held))
        return -1;
    // The new directory's own entry reaches the medium before the mark that
    // is synced inside it: a cut must not lose the directory with the mark.
    if (!qlibc::sync_directory(updt::UpdateDir(), true)) {
        QLOG_FN(LOG_ERR, "fail to sync [%s], errno = %d", updt::UpdateDir(), errno);
        return -1;
    }

    // Each copy is summed for the mark while it is made.
    updt::BackupMarker marker(held);
    for (int k = 0; k < nEntries; ++k) {
        auto name = updt::FisName(pEntries[k]);
        const char *szDev = SzUPDTGetDeviceByName(name.data());
        if (szDev == nullptr) {
            QLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        // Made by the copy inside the directory held, writable by its owner
        // alone whatever the umask.
        const std::string image = std::string("mtd_") + name.data();
        std::string qdev, qimage;
        if (!updt::ShellWord(szDev, qdev) || !updt::ShellWord(image.c_str(), qimage) ||
            !qlibc::format_to(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=16384", qdev.c_str(),
                              qimage.c_str())) {
            QLOG_FN(LOG_ERR, "command for [%s] does not fit", name.data());
            return -1;
        }
        QLOG_FN(LOG_ERR, "command=[%s] in [%s]", szCmd, dir.c_str());
        if (updt::SaveByCommand(held, image, szCmd, [&] { marker.Copying(image); }) != 0) {
            QLOG_FN(LOG_ERR, "failed to execute cmd=[%s] in [%s]", szCmd, dir.c_str());
            return -1;
        }
        marker.Saved(image);
        UPDTSetProgress(UPDT_STAGE_PATCH, 30 + 5 * k);
    }
    // Complete and synced before the first erase.
    if (!marker.Mark())
        return -1;
    // A run after a power cut finds the backup by its name: when the name no
    // longer leads to the directory saved into, nothing is erased, and the
    // mark that no run would find goes.
    if (!held.StillNamed()) {
        QLOG_FN(LOG_ERR, "[%s] is no longer the directory the flash was saved in, errno = %d",
                dir.c_str(), errno);
        if (updt::ClearMark(held) != 0)
            QLOG_FN(LOG_ERR, "fail to clear the mark of [%s]", dir.c_str());
        return -1;
    }
    gHeld = std::move(held);
    return 0;
}

namespace updt {

const HeldDir *HeldFlashBackup() {
    if (!gHeld || gHeld.Path().empty() || gHeld.Path() != BackupDir())
        return nullptr;
    return &gHeld;
}

} // namespace updt

extern "C" int UPDTClearFlashBackupMark(void) {
    // Through the b@ckup this run made and holds; else through its name.
    if (const updt::HeldDir *held = updt::HeldFlashBackup(); held != nullptr)
        return updt::ClearMark(*held);
    const std::string dir = updt::BackupDir();
    if (dir.empty())
        return -1;
    const updt::HeldDir named = updt::HeldDir::Look(dir);
    if (!named)
        return errno == ENOENT ? 0 : -1;
    return updt::ClearMark(named);
}
