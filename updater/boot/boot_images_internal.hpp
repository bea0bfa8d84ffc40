// Helpers shared by the boot-image sources of the updater. Internal.
#ifndef UPDATER_BOOT_IMAGES_INTERNAL_HPP
#define UPDATER_BOOT_IMAGES_INTERNAL_HPP

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_file_replace.hpp"
#include "boot/boot_images.h"
#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "common/backup_mark.h"
#include "qlibc/cxx.hpp"
#include "common/updater.h"

namespace updt {

constexpr std::size_t kBootCmdSize = 4096;

// The name a row's image is installed under: the base name of its file.
inline const char *InstallName(const PATCH_INFO &row) {
    const char *szBase = std::strrchr(row.szFileName, '/');
    return szBase != nullptr ? szBase + 1 : row.szFileName;
}

// The files that the install changes besides the rows' partition names, as
// rows of their own (to be updated, never required), saved and restored with
// the images under their own names: the partition's checksum file, and the
// install name of each row to update whose image goes in under a name other
// than its partition name (the ramdisk's "rd.bin"). Without them a restore
// would leave the partition with a checksum file and a ramdisk file of the
// update beside the old images.
inline std::vector<PATCH_INFO> CompanionRows(const PATCH_INFO *pInfo, int nRows) {
    std::vector<PATCH_INFO> out;
    auto add = [&out](const char *szName) {
        for (const PATCH_INFO &r : out)
            if (std::strcmp(r.szPartName, szName) == 0)
                return;
        PATCH_INFO row{};
        row.szPartName = szName;
        row.szFileName = szName;
        row.fNeedUpdate = 1;
        out.push_back(row);
    };
    add("checksum.quor");
    for (int i = 0; i < nRows; ++i)
        if (pInfo[i].fNeedUpdate == 1 && std::strcmp(InstallName(pInfo[i]), pInfo[i].szPartName))
            add(InstallName(pInfo[i]));
    return out;
}

// What both boot branches check before they touch the boot images: a boot
// backup directory that holds a mark is this system's own (nothing is taken
// from another), and the backup of an unfinished update in it is whole. 0,
// or the run's result. The directory saved into is checked by the backup
// step.
int CheckBootBackupBeforeUse();

// Tells the user, through the message file, why the boot partition's mount
// point cannot be used and what to do, for the answers of
// QUORBootMountPointReady that a user can put right (another user's entry
// there that cannot be removed, or one that keeps coming back); nothing for
// the others.
void TellBootMountPointRefused(int iReady);

// Mounts the boot device's partition (QUORBootMount): 0, or -1 with the
// refusal of its mount point told to the user (TellBootMountPointRefused).
int MountBootDevice();

// Puts the saved images of the rows to update back from the boot backup
// directory dir: saved[i] is row i's saved file, opened from dir, proven
// against the mark and held open since; a row without one had no file on
// the partition, which then loses it. 0, or -1 when a row could not be
// restored (logged).
int RestoreSavedImages(const HeldDir &dir, const std::vector<PATCH_INFO> &rows,
                       const std::vector<qlibc::unique_fd> &saved);

} // namespace updt

#endif
