// Paths in the update directory and in the boot images' backup.
#include "common/update_dir.hpp"

#include "common/updater.h"
#include "qlibc/cxx.hpp"

namespace updt {

std::string UpdateDirPath(const char *szName) {
    if (gszUpdaterDir[0] != '/' || szName == nullptr)
        return {};
    return std::string(gszUpdaterDir) + "/" + szName;
}

std::string BackupDir() {
    return UpdateDirPath(kBackupDirName);
}

std::string BackupPath(const std::string &name) {
    std::string dir = BackupDir();
    return dir.empty() ? dir : dir + "/" + name;
}

bool BootBackupPath(char *buf, std::size_t size, const char *szName) {
    if (szName == nullptr)
        return qlibc::format_to(buf, size, "%s/%s", gszVolume, kBootBackupDirName);
    return qlibc::format_to(buf, size, "%s/%s/%s", gszVolume, kBootBackupDirName, szName);
}

} // namespace updt
