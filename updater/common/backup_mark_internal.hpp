// What the sources of the backup mark share: the mark's records, the
// directory they are reached through (held open), and the reads and writes that the
// mark, its pointer and the proof of the saved files all make. Internal.
#ifndef UPDATER_COMMON_BACKUP_MARK_INTERNAL_HPP
#define UPDATER_COMMON_BACKUP_MARK_INTERNAL_HPP

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/held_dir.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"

namespace updt::backup {

using Record = updt::MarkRecord;
using Records = updt::MarkRecords;
using Names = std::vector<std::string>;
using Dir = updt::HeldDir;

// backup_mark.cpp

// The lines of text, empty ones left out.
Names Split(const std::string &text);
// The whole of a small regular file; false when it cannot be read (ENOENT
// left in errno when there is none).
bool ReadSmallFile(const std::string &path, std::string &text, int at = AT_FDCWD);
// The records of the mark; false when there is a mark that cannot be read or
// understood (out then empty).
bool ReadMark(const Dir &dir, Records &out);
// The record of name; nullptr when there is none.
const Record *Find(const Records &recs, const std::string &name);
// Writes lines to path: temporary name, sync, rename, sync of the parent.
// The temporary name is fixed, so that a cut-off run never piles up strays.
bool WriteFileSafely(const std::string &path, const std::string &text, int at = AT_FDCWD);
// Whether dir holds a mark (a regular file, never followed).
bool MarkedAt(const Dir &dir);
// Logs that the mark of szDir cannot be read; -1.
int CannotRead(const char *szDir);

// backup_pointer.cpp

// The pointer file: UPDT_BACKUP_POINTER, or the one a test set.
std::string &PointerPath();
// Names dir in the pointer (add) or takes it off (!add).
bool UpdatePointer(const std::string &dir, bool add);

// backup_proof.cpp

// Size and CRC-32 of a saved file (read in pieces side by side), synced to
// the medium on the way: the mark
// that vouches for it must never reach the medium before it. false with
// errno set when it cannot be opened, is not a regular file or cannot be
// read or synced.
bool Measure(const std::string &path, bool blSync, std::uint64_t &size, std::uint32_t &crc,
             int at = AT_FDCWD);

} // namespace updt::backup

#endif
