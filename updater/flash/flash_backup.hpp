// The flash backup (b@ckup) held open, for the flash sources and the
// single-device flash: the directory judged once through its descriptor, and
// each saved file taken from it.
#ifndef UPDATER_FLASH_BACKUP_HPP
#define UPDATER_FLASH_BACKUP_HPP

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "qlibc/cxx.hpp"

namespace updt {

// The flash backup held open: every file of it (the mark, each saved file)
// is opened from fd, so that what its check saw is what is used, whatever
// its path leads to afterwards. path is what the pointer names and the logs
// show.
struct FlashBackup {
    qlibc::unique_fd fd;
    std::string path;
    // "<path>/<name>", for the logs.
    std::string Show(const std::string &name) const { return path + "/" + name; }
};

// Opens dir once, never through a link, and judges it through that
// descriptor: it may hold the flash backup, or supply one to a restore, only
// as a directory of this system's own (owned by the run's user, writable by
// no one else). Whatever it holds may be written into the flash, boot
// loader included, and its mark proves only that the files match sums
// anyone can compute. False when refused (logged with dir and why).
bool OpenFlashBackup(const std::string &dir, FlashBackup &out);

// The b@ckup this run made and holds (UPDTBackupOldPartition), when it is
// still the update directory's; else nullptr.
const FlashBackup *HeldFlashBackup();

// A saved file of the flash backup, opened for reading from the backup's
// descriptor: only a regular file, never through a link, never waiting on a
// FIFO under its name, and of at most ullMax bytes; st gets its status. Logs
// the refusal with the path and why; empty then.
qlibc::unique_fd OpenSavedFile(const FlashBackup &dir, const std::string &name,
                               std::uint64_t ullMax, struct stat &st);

} // namespace updt

#endif
