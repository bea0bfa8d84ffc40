// The flash backup (b@ckup) held open, for the flash sources and the
// single-device flash: the directory judged once through its descriptor, and
// each saved file taken from it.
#ifndef UPDATER_FLASH_BACKUP_HPP
#define UPDATER_FLASH_BACKUP_HPP

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "common/held_dir.hpp"
#include "qlibc/cxx.hpp"

namespace updt {

// Opens dir once, never through a link, and judges it through that
// descriptor: it may hold the flash backup, or supply one to a restore, only
// as a directory of this system's own (owned by the run's user, writable by
// no one else). Whatever it holds may be written into the flash, boot
// loader included, and its mark proves only that the files match sums
// anyone can compute. False when refused (logged with dir and why).
bool OpenFlashBackup(const std::string &dir, HeldDir &out);

// The b@ckup this run made and holds (UPDTBackupOldPartition), when it is
// still the update directory's; else nullptr.
const HeldDir *HeldFlashBackup();

// A saved file of the flash backup, opened for reading from the backup's
// descriptor: only a regular file, never through a link, never waiting on a
// FIFO under its name, and of at most ullMax bytes; st gets its status. Logs
// the refusal with the path and why; empty then.
qlibc::unique_fd OpenSavedFile(const HeldDir &dir, const std::string &name, std::uint64_t ullMax,
                               struct stat &st);

} // namespace updt

#endif
