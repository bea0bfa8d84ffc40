// Helpers shared by the boot-loader sources of the updater. Internal.
#ifndef UPDATER_UBOOT_INTERNAL_HPP
#define UPDATER_UBOOT_INTERNAL_HPP

#include <cstddef>

#include "common/held_dir.hpp"
#include "flash/flash.h"
#include "qlibc/cxx.hpp"

namespace updt {

// Room for a path of the boot loader's files (the image and the partition).
constexpr std::size_t kBootLoaderPathSize = 4096;

// Whether the file or device holds nothing but 0xFF (erased flash), or
// cannot be read at all.
bool AllErased(const char *szPath);
// The same for the file held at fd, read from its start with pread(2).
bool AllErasedFile(int fd);

// The quorb@ckup this run holds (HeldBootBackup); while it holds none, the
// directory opened and judged once (OpenBootBackupDir) and held from then
// on. Empty (logged when refused) when it is not the system's own or absent.
const HeldDir &BootLoaderBackup();

// The saved boot loader of dir, opened once from it: a regular file as its
// mark records it, and not all 0xFF (an erased flash is no boot loader).
// Empty (logged) otherwise. What is checked is what the caller writes back.
qlibc::unique_fd CheckedBootLoaderCopy(const HeldDir &dir);

// Writes the saved copy of the boot loader, held at fd as
// CheckedBootLoaderCopy(dir) gave it, back to szDev the way a new image goes
// in (erase, write, verify, with attempts), its whole length: the file is
// read only through the descriptor it was checked through.
bool WriteBackSaved(PATCH_INFO row, const char *szDev, const HeldDir &dir, int fd);

// UpdMTDWithSpecifiedPatchInfo from the image held open at fd, read from its
// start with pread(2) for the write and again for the verification; szShown
// names it in the log.
int UpdMTDFromHeldFile(const PATCH_INFO *pInfo, const char *szDev, int fd, const char *szShown);

} // namespace updt

#endif
