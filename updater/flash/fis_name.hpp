// The name of a flash image directory record.
#ifndef UPDATER_FLASH_FIS_NAME_HPP
#define UPDATER_FLASH_FIS_NAME_HPP

#include <array>
#include <cstddef>

#include "flash/flash.h"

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
