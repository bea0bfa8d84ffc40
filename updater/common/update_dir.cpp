// Paths in the update directory and in the boot images' backup.
#include "common/update_dir.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/updater.h"
#include "qlibc/cxx.hpp"

namespace updt {

const char *UpdateDir() {
    return gszUpdaterDir;
}

void SetUpdateDirFromProgram(const char *szProgramPath) {
    // The work buffer has the size of gszUpdaterDir, so the cut copy always fits it.
    char szPath[sizeof gszUpdaterDir];
    qlibc::copy_cut(szPath, sizeof szPath, szProgramPath);
    // "./upd@te/updater" gives "./upd@te"; a bare "updater" has no slash and gives
    // "<volume>/upd@te".
    char *pSlash = std::strrchr(szPath, '/');
    if (pSlash != nullptr) {
        *pSlash = '\0';
        qlibc::copy_cut(gszUpdaterDir, sizeof gszUpdaterDir, szPath);
    } else {
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s/upd@te", gszVolume);
    }
}

void SetUpdateDirAbsolute() {
    // When the working directory's path needs more than 255 characters getcwd fails, and the
    // earlier, possibly relative, path stays.
    char szCwd[sizeof gszUpdaterDir];
    if (::getcwd(szCwd, sizeof szCwd) != nullptr)
        qlibc::copy_cut(gszUpdaterDir, sizeof gszUpdaterDir, szCwd);
}

bool UpdateDirFile(char *buf, std::size_t size, const char *szName) {
    return qlibc::format_to(buf, size, "%s/%s", gszUpdaterDir, szName);
}

std::string UpdateDirPath(const char *szName) {
    // A relative or empty update directory yields an empty path, which callers take as unknown.
    if (gszUpdaterDir[0] != '/' || szName == nullptr)
        return {};
    return std::string(gszUpdaterDir) + "/" + szName;
}

std::string BackupDir() {
    return UpdateDirPath(kBackupDirName);
}

std::string RestoreBackupDir() {
    // A backup named by the pointer wins over this run's own b@ckup.
    const char *szPointed = UPDTPointedBackup(kBackupDirName);
    return szPointed != nullptr ? std::string(szPointed) : BackupDir();
}

bool BootBackupPath(char *buf, std::size_t size, const char *szName) {
    // The pointed directory replaces "<volume>/quorb@ckup" whole; szName is appended below it.
    if (const char *szPointed = UPDTPointedBackup(kBootBackupDirName); szPointed != nullptr)
        return szName == nullptr ? qlibc::format_to(buf, size, "%s", szPointed)
                                 : qlibc::format_to(buf, size, "%s/%s", szPointed, szName);
    if (szName == nullptr)
        return qlibc::format_to(buf, size, "%s/%s", gszVolume, kBootBackupDirName);
    return qlibc::format_to(buf, size, "%s/%s/%s", gszVolume, kBootBackupDirName, szName);
}

} // namespace updt
