// Paths in the update directory (gszUpdaterDir) and in the boot images'
// backup on the volume, each spelled in one place.
#ifndef UPDATER_COMMON_UPDATE_DIR_HPP
#define UPDATER_COMMON_UPDATE_DIR_HPP

#include <cstddef>
#include <string>

#include "common/held_dir.hpp"
#include "qlibc/cxx.hpp"

namespace updt {

// Name of the flash backup inside the update directory.
inline constexpr const char kBackupDirName[] = "b@ckup";
// Name of the boot images' backup on the volume.
inline constexpr const char kBootBackupDirName[] = "quorb@ckup";

// The update directory as the run set it (gszUpdaterDir): the folder of the
// program, absolute once the run has changed into it.
const char *UpdateDir();

// Sets the update directory from the program path: the path up to its last
// "/", or "<volume>/upd@te" when it has none; cut to 255 characters.
void SetUpdateDirFromProgram(const char *szProgramPath);

// Once the process is in the update directory: its absolute path (getcwd).
// When that cannot be had, the path set before stays.
void SetUpdateDirAbsolute();

// "<update directory>/<szName>" into buf; false when it does not fit (buf
// then holds a cut text, which must not be opened or run). The update
// directory is taken as it is set, relative or not.
bool UpdateDirFile(char *buf, std::size_t size, const char *szName);

// "<update directory>/<szName>", or empty when the update directory is not
// known (a relative or empty path must never reach a removal command) or
// szName is NULL.
std::string UpdateDirPath(const char *szName);

// "<update directory>/b@ckup"; empty when the update directory is not known.
std::string BackupDir();

// The flash backup a restore reads: the marked one that the backup pointer
// names, wherever an earlier run put it, else BackupDir().
std::string RestoreBackupDir();

// "<volume>/quorb@ckup", or with a file name "<volume>/quorb@ckup/<name>";
// false when it does not fit. While the backup pointer names a marked
// quorb@ckup elsewhere (an unfinished update run with another volume), that
// one: it is put back before this run saves anything of its own.
bool BootBackupPath(char *buf, std::size_t size, const char *szName = nullptr);

// Whether a run that saves nothing (-g) passes over the marked boot backup
// directory at szDir, as it does an unmarked one: it is not the system's own
// (a link, another user's directory or one that others may write) and the
// backup pointer does not name it. Logged once. False for any other run.
bool BootBackupPassedOver(const char *szDir);

// The boot backup directory (at the path BootBackupPath gives) opened once
// it is found usable: a real directory (not a link), owned by the run's
// user and writable by no one else, since whatever it holds may be written
// back to the boot partition. Every read of it and every write into it goes
// through what is held, so that a link or another directory put under its
// name afterwards receives and gives nothing. Empty
// when it is not usable (logged; errno EPERM) or absent (not logged; errno
// ENOENT); its path (empty only when it does not fit) is kept for the
// caller's log either way.
HeldDir OpenBootBackupDir();

// The same for a step that saves into it: a directory of the system's own
// loses its ACLs and, while it holds no mark, is set to mode 0755; one that
// others may write is set so too, and then refused when it holds a mark. A
// link, another kind of entry and another user's directory are refused as
// they are. With blMake, nothing under the name is made so.
HeldDir OpenBootBackupDirToSave(bool blMake);

// The boot backup directory this run holds from its first judged open to
// its last use: whatever checks, restores, saves into, rolls back from or
// releases quorb@ckup after that goes through it, never through its path
// again. Empty (with the path BootBackupPath gives) while the run holds
// none. HoldBootBackup makes dir the one held (an empty one lets go).
const HeldDir &HeldBootBackup();
void HoldBootBackup(HeldDir dir);

// The boot backup directory for a step that reads or writes it: the one
// this run holds when it was opened at the path BootBackupPath gives now,
// else the one there opened now (OpenBootBackupDir) and held from here on.
// Empty (errno set, as OpenBootBackupDir answers) when that is refused or
// absent.
const HeldDir &UseHeldBootBackup();

} // namespace updt

#endif
