// Saves the current boot images of the rows to be updated, and the
// partition's checksum file, into the volume's boot backup.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "boot/boot_images_internal.hpp"
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "shell/shell_exit_code.h"

namespace {

// Saves one file of the partition under its partition name. A file that is
// not required may be missing from the partition: then there is nothing to
// save. One that is there must be saved, or a restore would remove it.
bool SaveRow(const PATCH_INFO &row, const updt::HeldDir &dir) {
    // The saved image of an unfinished update is the only good copy: it is
    // put back before any run gets here, and never replaced. A mark that
    // cannot be read may list it.
    if (updt::MarkLists(dir, row.szPartName) != updt::Listing::kUnlisted) {
        QLOG_ERR("keep [%s]: it holds the backup of an unfinished update",
                 dir.Show(row.szPartName).c_str());
        return false;
    }
    // cp works in the checked directory itself, not at its name.
    char src[updt::kBootCmdSize], cmd[updt::kBootCmdSize];
    std::string srcWord;
    if (!qlibc::format_to(src, sizeof src, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.szPartName) ||
        (srcWord = updt::Word(src)).empty() ||
        !qlibc::format_to(cmd, sizeof cmd, "cp -f -- %s .", srcWord.c_str())) {
        QLOG_ERR("fail to backup images. %s", row.szPartName);
        return false;
    }
    const bool blPresent = ::access(src, F_OK) == 0;
    // No mark lists the name, so whatever stands under it is no copy of the
    // system's: in a directory that others could write before it was put
    // right, another user's directory or link may stand there.
    if (!qlibc::clear_name_at(dir.Fd(), row.szPartName)) {
        QLOG_ERR("fail to remove [%s], errno = %d", dir.Show(row.szPartName).c_str(), errno);
        QLOG_ERR("fail to backup images. %s", dir.Show(row.szPartName).c_str());
        return false;
    }
    const int iSave = updt::SaveByCommand(dir, row.szPartName, cmd);
    if (iSave < 0) {
        QLOG_ERR("fail to backup images. %s", dir.Show(row.szPartName).c_str());
        return false;
    }
    if (iSave != 0 && (row.fRequired || blPresent)) {
        QLOG_ERR("fail to backup images. %s", cmd);
        return false;
    }
    return true;
}

} // namespace

extern "C" int QUORBootBackupPatch(PATCH_INFO *pInfo, int nRows) {
    if (pInfo == nullptr || nRows < 0)
        return -1;
    std::string names;
    // Made, or checked and put right, once, here, and written only through
    // what was checked: the run holds it from here on, and its in-run
    // restore and its release go through it too.
    updt::HeldDir opened = updt::OpenBootBackupDirToSave(true);
    if (!opened) {
        QLOG_ERR("fail to create %s.", updt::kBootBackupDirName);
        return -1;
    }
    updt::HoldBootBackup(std::move(opened));
    const updt::HeldDir &dir = updt::HeldBootBackup();
    // The directory's own entry reaches the medium before the mark inside it
    // is trusted to: a cut must not lose the directory with a synced mark.
    if (!qlibc::sync_directory(gszVolume, true)) {
        QLOG_ERR("fail to sync [%s], errno = %d", gszVolume, errno);
        QLOG_ERR("fail to create %s.", updt::kBootBackupDirName);
        return -1;
    }
    for (int i = 0; i < nRows; ++i) {
        const PATCH_INFO &row = pInfo[i];
        if (row.fNeedUpdate != 1)
            continue;
        if (!SaveRow(row, dir))
            return -1;
        names += std::string(row.szPartName) + "\n";
    }
    if (names.empty())
        return 0;
    // The other files the install changes go with the images, so that a
    // restore gives back the partition as it was.
    for (const PATCH_INFO &row : updt::CompanionRows(pInfo, nRows)) {
        if (!SaveRow(row, dir))
            return -1;
        names += std::string(row.szPartName) + "\n";
    }
    // Written and synced with the saved files before the first install: a run
    // cut off after this puts them back first. A name listed without a saved
    // file had no file on the partition. The mark is written under its temp
    // name first: what stands there goes as under a saved name.
    if (!qlibc::clear_name_at(dir.Fd(), UPDT_BACKUP_MARK_TEMP_NAME)) {
        QLOG_ERR("fail to remove [%s], errno = %d", dir.Show(UPDT_BACKUP_MARK_TEMP_NAME).c_str(),
                 errno);
        QLOG_ERR("fail to backup images. %s", dir.Path().c_str());
        return -1;
    }
    if (updt::AddToMark(dir, names.c_str()) != 0) {
        QLOG_ERR("fail to backup images. %s", dir.Path().c_str());
        return -1;
    }
    // A restore finds the backup by its name: when the name no longer leads
    // to the directory written, nothing is installed, and the mark that
    // nobody would find goes.
    if (!dir.StillNamed()) {
        QLOG_ERR("[%s] is no longer the directory the images were saved in", dir.Path().c_str());
        if (updt::RemoveFromMark(dir, names.c_str()) != 0)
            QLOG_ERR("fail to clear the mark of [%s]", dir.Path().c_str());
        QLOG_ERR("fail to backup images. %s", dir.Path().c_str());
        return -1;
    }
    return 0;
}
