// Helpers shared by the boot-loader sources of the updater. Internal.
#ifndef UPDATER_UBOOT_INTERNAL_HPP
#define UPDATER_UBOOT_INTERNAL_HPP

#include <cstddef>

#include "flash/flash.h"

namespace updt {

// Room for a path of the boot loader's files (the image, the saved copy and
// its directory).
constexpr std::size_t kBootLoaderPathSize = 4096;

// Whether the file or device holds nothing but 0xFF (erased flash), or
// cannot be read at all.
bool AllErased(const char *szPath);

// Writes the saved copy of the boot loader back to szDev the way a new image
// goes in (erase, write, verify, with attempts), its whole length, once the
// copy has been checked against its mark.
bool WriteBackSaved(PATCH_INFO row, const char *szDev, const char *szSaved);

} // namespace updt

#endif
