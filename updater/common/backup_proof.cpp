// The proof of a backup before a restore writes anything: each saved file
// checked against what the mark records of it (its size and CRC-32), and the
// one open of a saved file as a regular file.
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_mark_internal.hpp"
#include "common/crc32.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

using namespace updt::backup;

namespace updt::backup {

// Opens path read-only as a regular file relative to the directory descriptor at. With blSync it
// flushes the file with fsync before summing. A failed open or flush returns false and leaves size
// and crc untouched. Crc32OfFile with 0 pieces picks the split itself.
bool Measure(const std::string &path, bool blSync, std::uint64_t &size, std::uint32_t &crc,
             int at) {
    qlibc::unique_fd fd = qlibc::open_regular(path.c_str(), O_RDONLY, at);
    if (!fd)
        return false;
    if (blSync && ::fsync(fd.get()) != 0)
        return false;
    return updt::Crc32OfFile(fd.get(), 0, size, crc);
}

} // namespace updt::backup

namespace {

// Checks the saved file of rec in dir against its record; fileFd, when not
// -1, is the file itself as the caller holds it open (it is read from its
// start without moving its offset).
int Check(const Dir &dir, const Record &rec, int fileFd = -1) {
    const char *szDir = dir.Path().c_str();
    const std::string path = dir.Show(rec.name);
    struct stat st;
    // With the caller's descriptor, fstat judges the very file that will be read. Otherwise the
    // entry under rec.name is looked at through dir.
    const bool blThere = fileFd >= 0 ? ::fstat(fileFd, &st) == 0 : dir.StatAt(rec.name, st);
    // A kAbsent record means the file was not saved, so finding one is BAD and finding none is
    // ABSENT. A kLegacy record holds no size or checksum, so only presence and type are checked.
    // Only kSaved goes on to the full check.
    switch (rec.kind) {
    case Record::kAbsent:
        if (blThere) {
            QLOG_ERR("the backup [%s] holds [%s], which its mark says was not saved", szDir,
                     rec.name.c_str());
            return UPDT_BACKUP_FILE_BAD;
        }
        return UPDT_BACKUP_FILE_ABSENT;
    case Record::kLegacy:
        if (!blThere)
            return UPDT_BACKUP_FILE_ABSENT;
        if (!S_ISREG(st.st_mode)) {
            QLOG_ERR("the saved file [%s] is not a regular file", path.c_str());
            return UPDT_BACKUP_FILE_BAD;
        }
        return UPDT_BACKUP_FILE_SAVED;
    case Record::kSaved:
        break;
    }
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    // Unlike a legacy record, a saved record whose file is gone is BAD rather than ABSENT.
    if (!blThere) {
        QLOG_ERR("the saved file [%s] is missing", path.c_str());
        return UPDT_BACKUP_FILE_BAD;
    }
    // Crc32OfFile reads with pread from offset 0, so the caller's offset stays where it was.
    // Without fileFd, Measure reopens the file through dir.Fd() and does not flush it.
    const bool blRead = fileFd >= 0 ? updt::Crc32OfFile(fileFd, 0, size, crc)
                                    : Measure(rec.name, false, size, crc, dir.Fd());
    if (!blRead) {
        QLOG_ERR("the saved file [%s] cannot be read, errno = %d", path.c_str(), errno);
        return UPDT_BACKUP_FILE_BAD;
    }
    // The size is compared before the checksum. For example, a file recorded at 8192 bytes that
    // now holds 4096 is reported by its size.
    if (size != rec.size) {
        QLOG_ERR("the saved file [%s] has %" PRIu64 " bytes, its mark says %" PRIu64, path.c_str(),
                 size, rec.size);
        return UPDT_BACKUP_FILE_BAD;
    }
    if (crc != rec.crc) {
        QLOG_ERR("the saved file [%s] has the checksum %08" PRIx32 ", its mark says %08" PRIx32,
                 path.c_str(), crc, rec.crc);
        return UPDT_BACKUP_FILE_BAD;
    }
    return UPDT_BACKUP_FILE_SAVED;
}

// With no name or no mark there is nothing to check against, so the result is UNLISTED. An
// unreadable mark is BAD, a name missing from the records is UNLISTED, and any other name gets
// Check's result.
int CheckFile(const Dir &dir, const char *szName, int fileFd) {
    Records recs;
    if (szName == nullptr || !MarkedAt(dir))
        return UPDT_BACKUP_FILE_UNLISTED;
    if (!ReadMark(dir, recs)) {
        CannotRead(dir.Path().c_str());
        return UPDT_BACKUP_FILE_BAD;
    }
    const Record *rec = Find(recs, szName);
    return rec == nullptr ? UPDT_BACKUP_FILE_UNLISTED : Check(dir, *rec, fileFd);
}

int CheckMark(const Dir &dir) {
    Records recs;
    if (!MarkedAt(dir))
        return 0;
    // An unreadable mark returns whatever CannotRead returns.
    if (!ReadMark(dir, recs))
        return CannotRead(dir.Path().c_str());
    int iResult = 0;
    bool blLegacy = false;
    // Every record is checked even after one fails, so each bad file is logged. Only BAD turns the
    // result into -1; ABSENT and SAVED both pass.
    for (const Record &rec : recs) {
        blLegacy = blLegacy || rec.kind == Record::kLegacy;
        if (Check(dir, rec) == UPDT_BACKUP_FILE_BAD)
            iResult = -1;
    }
    // The warning about a legacy mark is logged once after the loop, however many legacy records
    // there are.
    if (blLegacy)
        QLOG_ERR("the mark of the backup [%s] records no sizes or checksums: its files are "
                 "taken as they are",
                 dir.Path().c_str());
    return iResult;
}

} // namespace

int updt::CheckSavedFile(const HeldDir &dir, const char *szName, int fileFd) {
    // A HeldDir without a descriptor is BAD before any mark is read.
    if (!dir)
        return UPDT_BACKUP_FILE_BAD;
    return CheckFile(dir, szName, fileFd);
}

int updt::CheckSavedFile(const HeldDir &dir, const MarkRecord &rec, int fileFd) {
    if (!dir)
        return UPDT_BACKUP_FILE_BAD;
    return Check(dir, rec, fileFd);
}

int updt::CheckMarkedFiles(const HeldDir &dir) {
    // An unheld directory gives -1, the same failure value CheckMark returns.
    if (!dir)
        return -1;
    return CheckMark(dir);
}
