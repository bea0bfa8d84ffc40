// The mark of a backup directory (backup_mark.h tells what it is), read and
// written only through the directory held open (HeldDir): the one door to
// it. And the marker of a backup whose files are copied one after the other:
// each file is summed in the background, while it is copied when the caller
// says when its copy begins, else as soon as it is complete, so that once
// the last copy ends the mark costs little more than its syncs.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.hpp"
#include "common/held_dir.hpp"
#include "qlibc/cxx.hpp"

namespace updt {

// What the mark records of one saved name.
struct MarkRecord {
    enum Kind { kLegacy, kAbsent, kSaved } kind = kLegacy;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};
using MarkRecords = std::vector<MarkRecord>;

// Whether the mark lists a name. A mark that cannot be read (or understood)
// answers kUnknown: never to be taken for "not listed", since that would
// drop a saved file from a restore or delete a copy the mark still vouches
// for.
enum class Listing { kUnlisted, kListed, kUnknown };

// Whether dir holds a mark: a regular file under its name, or a name that
// cannot be looked at (what cannot be told is taken for a mark).
bool Marked(const HeldDir &dir);
// The records of dir's mark (empty, and true, without a mark); false
// (logged) when there is a mark that cannot be read or understood. A caller
// that picks several names reads them once, so that one read decides them
// all.
bool ReadMarkRecords(const HeldDir &dir, MarkRecords &out);
// The record of name in recs; nullptr when there is none.
const MarkRecord *FindRecord(const MarkRecords &recs, const std::string &name);
// Whether the mark lists name; kUnknown is logged.
Listing MarkLists(const HeldDir &dir, const std::string &name);

// Syncs every listed file of dir (names one per line in szNames) and the
// directory, then writes the mark recording their sizes and checksums
// (temporary name, sync, rename, sync of the directory; the pointer names
// dir first). The names the mark lists already are kept, and a listed name
// without a file is allowed: it is recorded as "there was nothing to save".
// 0 or -1.
int AddToMark(const HeldDir &dir, const char *szNames);
// Takes the listed names (one per line) off the mark, in one rewrite of it;
// removes the mark when no name is left. 0 (also when there was no mark) or
// -1. After -1 the mark lists the names as before: when the write failed
// once the new mark stood (at the directory's sync), the old one is written
// back (logged, also when that fails). pRemoved, when given, receives the
// mark's lines of the names taken off (as KeepMark keeps them), also when
// the removal fails.
int RemoveFromMark(const HeldDir &dir, const char *szNames, std::string *pRemoved = nullptr);
// Removes the mark and syncs the directory. 0 (also when there was none) or
// -1.
int ClearMark(const HeldDir &dir);

// Checks the saved file szName against the mark: one of the
// UPDT_BACKUP_FILE_ values of backup_mark.h. A fault is logged with the file
// and what is wrong. A file listed by a mark of an earlier build counts as
// saved when it is a regular file, as absent when there is none. fileFd,
// when not -1, is the file itself as the caller opened it from dir and
// keeps open until it is used (read from its start without moving its
// offset), so that what was proven is what is used.
int CheckSavedFile(const HeldDir &dir, const char *szName, int fileFd = -1);
// The same against a record the caller read (ReadMarkRecords).
int CheckSavedFile(const HeldDir &dir, const MarkRecord &rec, int fileFd = -1);
// Checks every file the mark lists: 0 when all are as recorded (or there is
// no mark), -1 when one is not (each fault logged).
int CheckMarkedFiles(const HeldDir &dir);

// The records of dir's mark as they are now (empty without a mark), kept so
// that a release can be undone; false (logged) when there is a mark that
// cannot be read or understood.
bool KeepMark(const HeldDir &dir, std::string &kept);
// Writes a mark kept by KeepMark back as it was (its pointer line first, as
// a mark is always written), or takes it away when none was kept. false
// (logged) when it cannot be written.
bool PutBackMark(const HeldDir &dir, const std::string &kept);

class BackupMarker {
  public:
    // dir: the directory as the caller checked and holds it, through which
    // every copy is summed and the mark is written.
    explicit BackupMarker(const HeldDir &dir) : dir_(dir) {}
    BackupMarker(const BackupMarker &) = delete;
    BackupMarker &operator=(const BackupMarker &) = delete;
    // Waits for the files still being summed.
    ~BackupMarker();

    // The copy of name into the directory begins (the file is there, empty,
    // and one writer fills it from its start to its end): its sum follows the
    // copy until Saved(name).
    void Copying(const std::string &name);
    // The copy of name in the directory is complete (nothing writes it any
    // more): starts summing it, or lets the sum that follows it finish.
    void Saved(const std::string &name);
    // Syncs every saved file in the order given and writes the mark that
    // records their sizes and checksums, in place of any earlier mark. false
    // (logged) when a file cannot be read or synced, is no longer the file
    // that was summed (removed, replaced or written since), or the mark
    // cannot be written.
    bool Mark();

    // What the background learnt of one file.
    struct Sum {
        qlibc::unique_fd fd;
        struct stat before = {}; // as it was when its sum began
        bool ok = false;
        int err = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

  private:
    const HeldDir &dir_;
    std::vector<std::pair<std::string, std::future<Sum>>> pending_;
    // The copies whose sums follow them, until they are complete.
    std::vector<std::pair<std::string, std::shared_ptr<WriteEnd>>> copying_;
};

} // namespace updt
