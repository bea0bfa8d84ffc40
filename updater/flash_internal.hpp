// Helpers shared by the flash sources of the updater. Internal.
#ifndef UPDATER_FLASH_INTERNAL_HPP
#define UPDATER_FLASH_INTERNAL_HPP

#include <array>
#include <cstddef>

#include "flash.h"

namespace updt {

// A directory record's name as a C string: the on-flash field may fill all
// 16 bytes without a terminating NUL.
inline std::array<char, sizeof(FIS_ENTRY::name) + 1> FisName(const FIS_ENTRY &e) {
    std::array<char, sizeof(FIS_ENTRY::name) + 1> out{};
    for (std::size_t i = 0; i < sizeof e.name && e.name[i] != '\0'; ++i)
        out[i] = e.name[i];
    return out;
}

} // namespace updt

#endif
