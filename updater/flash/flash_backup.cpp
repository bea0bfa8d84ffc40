// Saves the flash partitions to be rewritten into the update directory's b@ckup.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

extern "C" int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    // The backup area is emptied and made again; its path is quoted, and a
    // command line that does not fit is not run. Whatever stood under the
    // name (a link, another user's directory) is removed with it: it never
    // receives the saved flash.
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
    if (UPDTBackupMarked(dir.c_str())) {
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
    // umask, and looked at once made: a directory that came back under the
    // name meanwhile is not this run's.
    if (::mkdir(dir.c_str(), 0755) != 0) {
        QLOG_FN(LOG_ERR, "fail to create [%s], errno = %d", dir.c_str(), errno);
        return -1;
    }
    if (!updt::FlashBackupDirUsable(dir))
        return -1;
    // The new directory's own entry reaches the medium before the mark that
    // is synced inside it: a cut must not lose the directory with the mark.
    if (!qlibc::sync_directory(updt::UpdateDir(), true)) {
        QLOG_FN(LOG_ERR, "fail to sync [%s], errno = %d", updt::UpdateDir(), errno);
        return -1;
    }

    // Each copy is summed for the mark while the next one is made.
    updt::BackupMarker marker(dir);
    for (int k = 0; k < nEntries; ++k) {
        auto name = updt::FisName(pEntries[k]);
        const char *szDev = SzUPDTGetDeviceByName(name.data());
        if (szDev == nullptr) {
            QLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        std::string image = dir + "/mtd_" + name.data(), qdev, qimage;
        if (!updt::ShellWord(szDev, qdev) || !updt::ShellWord(image.c_str(), qimage) ||
            !qlibc::format_to(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=16384", qdev.c_str(),
                              qimage.c_str())) {
            QLOG_FN(LOG_ERR, "command for [%s] does not fit", name.data());
            return -1;
        }
        QLOG_FN(LOG_ERR, "command=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        marker.Saved(std::string("mtd_") + name.data());
        UPDTSetProgress(UPDT_STAGE_PATCH, 30 + 5 * k);
    }
    // Complete and synced before the first erase.
    return marker.Mark() ? 0 : -1;
}
