// Helpers shared by the flash sources of the updater. Internal.
#ifndef UPDATER_FLASH_INTERNAL_HPP
#define UPDATER_FLASH_INTERNAL_HPP

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "flash.h"
#include "qlibc/shell.h"
#include "updater.h"

namespace updt {

// A directory record's name as a C string: the on-flash field may fill all
// 16 bytes without a terminating NUL.
inline std::array<char, sizeof(FIS_ENTRY::name) + 1> FisName(const FIS_ENTRY &e) {
    std::array<char, sizeof(FIS_ENTRY::name) + 1> out{};
    for (std::size_t i = 0; i < sizeof e.name && e.name[i] != '\0'; ++i)
        out[i] = e.name[i];
    return out;
}

// The text as one shell word; false when it cannot be quoted.
inline bool ShellWord(const char *szText, std::string &out) {
    if (szText == nullptr)
        return false;
    std::vector<char> buf(4 * std::strlen(szText) + 3);
    if (QLIBCShellQuote(szText, buf.data(), buf.size()) < 0)
        return false;
    out = buf.data();
    return true;
}

// "<update directory>/b@ckup", or empty when the update directory is not
// known (a relative or empty path must never reach a removal command).
inline std::string BackupDir() {
    if (gszUpdaterDir[0] != '/')
        return {};
    return std::string(gszUpdaterDir) + "/" + UPDT_BACKUP_DIR_NAME;
}

} // namespace updt

#endif
