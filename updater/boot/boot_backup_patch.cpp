// Saves the current boot images of the rows to be updated, and the
// partition's checksum file, into the volume's boot backup.
#include <cerrno>
#include <unistd.h>

#include "boot/boot_images_internal.hpp"
#include "common/backup_mark.h"
#include "qlibc/log.h"
#include "shell/shell_exit_code.h"

namespace {

// Saves one file of the partition under its partition name. A file that is
// not required may be missing from the partition: then there is nothing to
// save. One that is there must be saved, or a restore would remove it.
bool SaveRow(const PATCH_INFO &row, const char *szDir, const std::string &dirWord) {
    // The saved image of an unfinished update is the only good copy: it is
    // put back before any run gets here, and never replaced.
    if (UPDTBackupMarkLists(szDir, row.szPartName)) {
        QLOG_ERR("keep [%s/%s]: it holds the backup of an unfinished update", szDir,
                 row.szPartName);
        return false;
    }
    // A backup of an earlier run must never stand in for this one.
    char saved[updt::kBootCmdSize];
    if (!updt::BootBackupPath(saved, sizeof saved, row.szPartName) ||
        (::unlink(saved) != 0 && errno != ENOENT)) {
        QLOG_ERR("fail to backup images. %s", saved);
        return false;
    }
    char src[updt::kBootCmdSize], cmd[updt::kBootCmdSize];
    std::string srcWord;
    if (!qlibc::format_to(src, sizeof src, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.szPartName) ||
        (srcWord = updt::Word(src)).empty() ||
        !qlibc::format_to(cmd, sizeof cmd, "cp -f -- %s %s", srcWord.c_str(), dirWord.c_str())) {
        QLOG_ERR("fail to backup images. %s", row.szPartName);
        return false;
    }
    const bool blPresent = ::access(src, F_OK) == 0;
    if (updt::ShellExitCode(cmd) != 0 && (row.fRequired || blPresent)) {
        QLOG_ERR("fail to backup images. %s", cmd);
        return false;
    }
    return true;
}

} // namespace

extern "C" int QUORBootBackupPatch(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    char dir[updt::kBootCmdSize];
    char cmd[updt::kBootCmdSize] = "";
    std::string dirWord, names;
    if (!updt::BootBackupPath(dir, sizeof dir) || (dirWord = updt::Word(dir)).empty() ||
        !qlibc::format_to(cmd, sizeof cmd, "/bin/mkdir -p -- %s", dirWord.c_str()) ||
        updt::ShellExitCode(cmd) != 0) {
        QLOG_ERR("fail to create %s.", updt::kBootBackupDirName);
        return -1;
    }
    for (int i = 0; i < nRows; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fNeedUpdate != 1)
            continue;
        if (!SaveRow(row, dir, dirWord))
            return -1;
        names += std::string(row.szPartName) + "\n";
    }
    if (names.empty())
        return 0;
    // The other files the install changes go with the images, so that a
    // restore gives back the partition as it was.
    for (const PATCH_INFO &row : updt::CompanionRows(pInfo, nRows)) {
        if (!SaveRow(row, dir, dirWord))
            return -1;
        names += std::string(row.szPartName) + "\n";
    }
    // Written and synced with the saved files before the first install: a run
    // cut off after this puts them back first. A name listed without a saved
    // file had no file on the partition.
    if (UPDTAddToBackupMark(dir, names.c_str()) != 0) {
        QLOG_ERR("fail to backup images. %s", dir);
        return -1;
    }
    return 0;
}
