// Helpers shared by the single-device flash sources. Internal.
#ifndef UPDATER_FLASH_MSYS_INTERNAL_HPP
#define UPDATER_FLASH_MSYS_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flash/flash_backup.hpp"
#include "msys/msys.h"
#include "qlibc/cxx.hpp"

namespace updt::msys {

// Units of 16384 bytes that hold ulBytes, rounded up.
inline std::uint32_t UnitsFor(std::uint64_t ullBytes) {
    return static_cast<std::uint32_t>((ullBytes + QUOR_MSYS_UNIT_SIZE - 1) / QUOR_MSYS_UNIT_SIZE);
}

// "/dev/mtd<k>".
inline std::string PartitionDevice(int k) {
    return "/dev/mtd" + std::to_string(k);
}

// What a partition is written from: an image of the update, read under its
// path, or a raw backup held open since its check (fd), which the write reads
// under its name in the backup held at dirFd and the read-back compares with
// fd, whatever the backup's path leads to by then.
struct Source {
    std::string path;    // the image; for a raw backup, its path for the logs
    std::string name;    // a raw backup: its name in the backup
    qlibc::unique_fd fd; // a raw backup: the file as its check saw it
    int dirFd = -1;      // a raw backup: the backup as its check saw it
};

// The raw backups proven for a write: b@ckup as the run holds it (or as the
// check opened it), and the file of each row proven, held from its check to
// its write. Not to be moved: dir may point at opened.
struct HeldBackups {
    HeldBackups() = default;
    HeldBackups(const HeldBackups &) = delete;
    HeldBackups &operator=(const HeldBackups &) = delete;
    updt::HeldDir opened;
    const updt::HeldDir *dir = nullptr;
    std::map<int, Source> rows;
};

// True when every byte of the source from ullFrom to its end is erased (0xFF):
// a raw backup can be cut there without losing data. Logged when not.
bool ErasedFrom(const Source &src, unsigned long long ullFrom);
// The dd command that writes the source to partition k: refused when the source
// is larger than ulMaxUnits units, unless blCut, which writes only the units
// that fit, and only when the bytes cut off are erased. ullBytes gets the number of bytes that will
// be written. false (logged) when the source cannot be read or the command does not fit.
bool WriteCommand(const Source &src, int k, std::uint32_t ulMaxUnits, bool blCut, char *szCmd,
                  std::size_t cbCmd, unsigned long long &ullBytes);
// Runs the command (for a raw backup, in the backup held), then reads
// partition k back and compares its first ullBytes bytes with the source.
// False (logged) on failure.
bool RunAndVerify(const char *szCmd, const Source &src, int k, unsigned long long ullBytes);
// Whether the raw backups of the rows (partition k saved as
// b@ckup/mtd_<name of record k>) may be written back: each one the whole
// partition its record describes and, where b@ckup holds the mark of its
// backup, as the mark records it. b@ckup is the one the run holds, else it is
// opened once and judged as the flash backup is; each file is opened from it
// and checked through its descriptor, and held has them for the write.
// Logged under szFunc; a fault names the file and what is wrong.
bool BackupsProven(const FIS_ENTRY *pEntries, const std::vector<int> &rows, const char *szFunc,
                   HeldBackups &held);

} // namespace updt::msys

#endif
