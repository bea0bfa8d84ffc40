// Helpers shared by the single-device flash sources. Internal.
#ifndef UPDATER_FLASH_MSYS_INTERNAL_HPP
#define UPDATER_FLASH_MSYS_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "msys/msys.h"

namespace updt::msys {

// Units of 16384 bytes that hold ulBytes, rounded up.
inline std::uint32_t UnitsFor(std::uint64_t ullBytes) {
    return static_cast<std::uint32_t>((ullBytes + QUOR_MSYS_UNIT_SIZE - 1) / QUOR_MSYS_UNIT_SIZE);
}

// "/dev/mtd<k>".
inline std::string PartitionDevice(int k) {
    return "/dev/mtd" + std::to_string(k);
}

// The dd command that writes szSource to partition k: refused when the source
// is larger than ulMaxUnits units, unless blCut, which writes only the units
// that fit. ullBytes gets the number of bytes that will be written. false
// (logged) when the source cannot be read or the command does not fit.
bool WriteCommand(const std::string &source, int k, std::uint32_t ulMaxUnits, bool blCut,
                  char *szCmd, std::size_t cbCmd, unsigned long long &ullBytes);
// Runs the command, then reads partition k back and compares its first
// ullBytes bytes with the source. 0, or -1.
int RunAndVerify(const char *szCmd, const std::string &source, int k, unsigned long long ullBytes);

} // namespace updt::msys

#endif
