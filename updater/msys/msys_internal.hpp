// Helpers shared by the single-device flash sources. Internal.
#ifndef UPDATER_FLASH_MSYS_INTERNAL_HPP
#define UPDATER_FLASH_MSYS_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// True when every byte of the file from ullFrom to its end is erased (0xFF):
// a raw backup can be cut there without losing data. Logged when not.
bool ErasedFrom(const std::string &path, unsigned long long ullFrom);
// The dd command that writes szSource to partition k: refused when the source
// is larger than ulMaxUnits units, unless blCut, which writes only the units
// that fit, and only when the bytes cut off are erased. ullBytes gets the number of bytes that will
// be written. false (logged) when the source cannot be read or the command does not fit.
bool WriteCommand(const std::string &source, int k, std::uint32_t ulMaxUnits, bool blCut,
                  char *szCmd, std::size_t cbCmd, unsigned long long &ullBytes);
// Runs the command, then reads partition k back and compares its first
// ullBytes bytes with the source. False (logged) on failure.
bool RunAndVerify(const char *szCmd, const std::string &source, int k, unsigned long long ullBytes);
// Whether the raw backups of the rows (partition k saved as
// b@ckup/mtd_<name of record k>) may be written back: each one the whole
// partition its record describes and, where b@ckup holds the mark of its
// backup, as the mark records it. Logged under szFunc; a fault names the file
// and what is wrong.
bool BackupsProven(const FIS_ENTRY *pEntries, const std::vector<int> &rows, const char *szFunc);

} // namespace updt::msys

#endif
