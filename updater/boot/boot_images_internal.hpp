// Helpers shared by the boot-image sources of the updater. Internal.
#ifndef UPDATER_BOOT_IMAGES_INTERNAL_HPP
#define UPDATER_BOOT_IMAGES_INTERNAL_HPP

#include <cstddef>
#include <string>

#include "boot/boot_images.h"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "run/updater.h"

namespace updt {

constexpr std::size_t kBootCmdSize = 4096;

// "<volume>/quorb@ckup", or with a file name "<volume>/quorb@ckup/<name>";
// false when it does not fit.
inline bool BootBackupPath(char *buf, std::size_t size, const char *szName = nullptr) {
    if (szName == nullptr)
        return qlibc::format_to(buf, size, "%s/%s", gszVolume, UPDT_BOOT_BACKUP_DIR);
    return qlibc::format_to(buf, size, "%s/%s/%s", gszVolume, UPDT_BOOT_BACKUP_DIR, szName);
}

// The shell word of a text (quoted), or empty when it cannot be quoted.
inline std::string Word(const char *szText) {
    std::string out;
    return ShellWord(szText, out) ? out : std::string();
}

// The partition's checksum file as a row of its own: saved and restored with
// the images under its own name, never required.
inline PATCH_INFO ChecksumFileRow() {
    PATCH_INFO row{};
    row.szPartName = "checksum.quor";
    row.szFileName = "checksum.quor";
    row.fNeedUpdate = 1;
    return row;
}

// Suffix of the hidden name "<dir>/.<name>.new" that a boot file is written
// under before it is renamed over "<dir>/<name>".
constexpr const char *kBootTempSuffix = ".new";

// "<dir>/.<name>.new"; false when it does not fit.
bool BootTempPath(char *buf, std::size_t size, const char *szDir, const char *szName);

// Syncs a directory's entries to the medium. False on failure.
bool SyncDirectory(const char *szDir);

// Copies szSource to "<szDir>/<szName>" so that the file there is either the
// old one or the whole new one at any moment: written under the hidden temp
// name, synced, renamed over the live name, then the directory synced. The
// temp file is removed on failure. False with errno set on failure.
bool ReplaceBootFile(const char *szSource, const char *szDir, const char *szName);

} // namespace updt

#endif
