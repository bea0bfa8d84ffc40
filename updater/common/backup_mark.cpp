// The mark of a complete backup that belongs to an unfinished update: how it
// is made to survive a power cut, read, checked, extended and cleared, and
// the pointer that names every marked directory.
#include "common/backup_mark.h"
#include "common/backup_marker.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "common/crc32.hpp"
#include "common/regular_file.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace {

// What the mark records of one saved name.
struct Record {
    enum Kind { kLegacy, kAbsent, kSaved } kind = kLegacy;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};
using Records = std::vector<Record>;
using Names = std::vector<std::string>;

std::string &PointerPath() {
    static std::string path = UPDT_BACKUP_POINTER;
    return path;
}

// The marked directories the pointer named when the run started.
std::vector<std::string> &Pointed() {
    static std::vector<std::string> dirs;
    return dirs;
}

bool SyncPath(const std::string &path, int flags) {
    qlibc::unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd && ::fsync(fd.get()) == 0;
}

std::string ParentOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A backup directory: its path, which the pointer names and the logs show,
// and the descriptor its files are reached through. Through the path
// (AT_FDCWD) unless a caller holds the directory it checked open: then a link
// or another directory put under the path later receives and gives nothing.
struct Dir {
    int fd = AT_FDCWD;
    std::string path;

    // A file of the directory, as the *at calls take it with fd.
    std::string At(const std::string &name) const {
        return fd == AT_FDCWD ? path + "/" + name : name;
    }
    std::string Mark() const { return At(UPDT_BACKUP_MARK_NAME); }
    // Through the path, the plain call a path always had.
    int Unlink(const std::string &name) const {
        return fd == AT_FDCWD ? ::unlink(At(name).c_str()) : ::unlinkat(fd, name.c_str(), 0);
    }
    bool Sync() const {
        return fd == AT_FDCWD ? qlibc::sync_directory(path.c_str()) : ::fsync(fd) == 0;
    }
};

Dir ByPath(const char *szDir) {
    return Dir{AT_FDCWD, szDir};
}

Names Split(const std::string &text) {
    Names out;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// A regular file opened for reading, never through a link and never waiting
// on a FIFO under its name; empty with errno set (EINVAL: not a regular file).
qlibc::unique_fd OpenRegular(const std::string &path, int at = AT_FDCWD) {
    qlibc::unique_fd fd(::openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

// The whole of a small regular file; false when it cannot be read (ENOENT
// left in errno when there is none).
bool ReadSmallFile(const std::string &path, std::string &text, int at = AT_FDCWD) {
    text.clear();
    qlibc::unique_fd fd = OpenRegular(path, at);
    if (!fd)
        return false;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool ParseLine(const std::string &line, Record &rec) {
    std::size_t tab = line.find('\t');
    rec = Record{};
    if (tab == std::string::npos) {
        rec.name = line; // a bare name: a mark of an earlier build
        return true;
    }
    rec.name = line.substr(0, tab);
    const std::string rest = line.substr(tab + 1);
    if (rest == "-") {
        rec.kind = Record::kAbsent;
        return !rec.name.empty();
    }
    unsigned long long size = 0;
    unsigned crc = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), "%llu\t%8x%n", &size, &crc, &used) != 2 ||
        static_cast<std::size_t>(used) != rest.size() || rec.name.empty())
        return false;
    rec.kind = Record::kSaved;
    rec.size = size;
    rec.crc = crc;
    return true;
}

std::string FormatLine(const Record &rec) {
    char tail[64];
    switch (rec.kind) {
    case Record::kAbsent:
        return rec.name + "\t-\n";
    case Record::kSaved:
        std::snprintf(tail, sizeof tail, "\t%" PRIu64 "\t%08" PRIx32 "\n", rec.size, rec.crc);
        return rec.name + tail;
    case Record::kLegacy:
        break;
    }
    return rec.name + "\n";
}

// The records of the mark; false when there is a mark that cannot be read or
// understood (out then empty).
bool ReadMark(const Dir &dir, Records &out) {
    const char *szDir = dir.path.c_str();
    out.clear();
    std::string text;
    if (!ReadSmallFile(dir.Mark(), text, dir.fd)) {
        // Never through a link, and never waiting on a FIFO put under the
        // name: only a regular file is a mark.
        const int e = errno;
        if (e == EINVAL)
            QLOG_ERR("the mark of the backup [%s] is not a regular file", szDir);
        errno = e;
        return e == ENOENT;
    }
    for (const std::string &line : Split(text)) {
        Record rec;
        if (!ParseLine(line, rec)) {
            out.clear();
            errno = EINVAL;
            return false;
        }
        out.push_back(rec);
    }
    return true;
}

const Record *Find(const Records &recs, const std::string &name) {
    for (const Record &r : recs)
        if (r.name == name)
            return &r;
    return nullptr;
}

// Size and CRC-32 of a saved file (read in pieces side by side), synced to
// the medium on the way: the mark
// that vouches for it must never reach the medium before it. false with
// errno set when it cannot be opened, is not a regular file or cannot be
// read or synced.
bool Measure(const std::string &path, bool blSync, std::uint64_t &size, std::uint32_t &crc,
             int at = AT_FDCWD) {
    qlibc::unique_fd fd = OpenRegular(path, at);
    if (!fd)
        return false;
    if (blSync && ::fsync(fd.get()) != 0)
        return false;
    return updt::Crc32OfFile(fd.get(), 0, size, crc);
}

// Records the listed names of dir as they are now.
bool RecordSaved(const Dir &dir, const Names &names, bool blMissingOk, Records &out) {
    for (const std::string &name : names) {
        Record rec;
        rec.name = name;
        const std::string at = dir.At(name);
        struct stat st;
        if (blMissingOk && ::fstatat(dir.fd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            rec.kind = Record::kAbsent;
        } else if (Measure(at, true, rec.size, rec.crc, dir.fd)) {
            rec.kind = Record::kSaved;
        } else {
            QLOG_ERR("fail to sync the backup [%s/%s], errno = %d", dir.path.c_str(), name.c_str(),
                     errno);
            return false;
        }
        out.push_back(rec);
    }
    return true;
}

// Writes lines to path: temporary name, sync, rename, sync of the parent.
// The temporary name is fixed, so that a cut-off run never piles up strays.
bool WriteFileSafely(const std::string &path, const std::string &text, int at = AT_FDCWD) {
    const std::string tmp = path + ".tmp";
    qlibc::replace_options opt;
    opt.temp = tmp.c_str();
    opt.dir_fd = at;
    return qlibc::replace_file(
               path.c_str(),
               [&text](int fd) { return qlibc::write_all(fd, text.data(), text.size()); },
               qlibc::replace_sync_file | qlibc::replace_sync_dir,
               opt) == qlibc::replace_step::done;
}

// The absolute form of a backup directory, as the pointer names it: a
// relative one (a relative volume) is taken from the working directory, so
// that every line can be found again whatever directory a later run starts
// in. Empty when the working directory cannot be read.
std::string Absolute(const std::string &dir) {
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return {};
    const std::string base(cwd);
    return base == "/" ? "/" + dir : base + "/" + dir;
}

// Writes the pointer with the lines dirs: removed when none is left.
bool WritePointer(const Names &dirs) {
    const std::string &path = PointerPath();
    if (dirs.empty())
        return (::unlink(path.c_str()) == 0 || errno == ENOENT) &&
               SyncPath(ParentOf(path), O_RDONLY | O_DIRECTORY);
    std::string out;
    for (const std::string &d : dirs)
        out += d + "\n";
    return WriteFileSafely(path, out);
}

// Names dir in the pointer (add) or takes it off (!add).
bool UpdatePointer(const std::string &dir, bool add) {
    const std::string line = Absolute(dir);
    if (line.empty())
        return false;
    std::string text;
    if (!ReadSmallFile(PointerPath(), text) && errno != ENOENT) {
        // A pointer that cannot be read is replaced when a mark is added.
        if (!add)
            return false;
        text.clear();
    }
    Names dirs = Split(text);
    const bool listed = std::find(dirs.begin(), dirs.end(), line) != dirs.end();
    if (add == listed)
        return true;
    if (add)
        dirs.push_back(line);
    else
        dirs.erase(std::remove(dirs.begin(), dirs.end(), line), dirs.end());
    return WritePointer(dirs);
}

// Writes the mark with `recs` in place of the old one. No record left
// removes the mark, then its line of the pointer.
bool WriteMark(const Dir &dir, const Records &recs) {
    const char *szDir = dir.path.c_str();
    const std::string mark = dir.Mark();
    if (recs.empty()) {
        if (dir.Unlink(UPDT_BACKUP_MARK_NAME) != 0) {
            if (errno == ENOENT)
                return true;
            QLOG_ERR("fail to clear the mark of the backup [%s], errno = %d", szDir, errno);
            return false;
        }
        if (!dir.Sync()) {
            QLOG_ERR("fail to sync [%s], errno = %d", szDir, errno);
            return false;
        }
        // A line of the pointer without its mark is passed over by the next
        // run: failing to remove it is only logged.
        if (!UpdatePointer(szDir, false))
            QLOG_ERR("fail to take [%s] off [%s], errno = %d", szDir, PointerPath().c_str(), errno);
        return true;
    }
    // The pointer first: a mark is never without it.
    if (!UpdatePointer(szDir, true)) {
        QLOG_ERR("fail to write [%s] naming the backup [%s], errno = %d", PointerPath().c_str(),
                 szDir, errno);
        return false;
    }
    std::string text;
    for (const Record &rec : recs)
        text += FormatLine(rec);
    if (!WriteFileSafely(mark, text, dir.fd)) {
        QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
        return false;
    }
    return true;
}

bool Usable(const char *szDir, const char *szNames) {
    return szDir != nullptr && szDir[0] != '\0' && szNames != nullptr;
}

int Check(const char *szDir, const Record &rec) {
    const std::string path = std::string(szDir) + "/" + rec.name;
    struct stat st;
    const bool blThere = ::lstat(path.c_str(), &st) == 0;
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
    if (!blThere) {
        QLOG_ERR("the saved file [%s] is missing", path.c_str());
        return UPDT_BACKUP_FILE_BAD;
    }
    if (!Measure(path, false, size, crc)) {
        QLOG_ERR("the saved file [%s] cannot be read, errno = %d", path.c_str(), errno);
        return UPDT_BACKUP_FILE_BAD;
    }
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

int CannotRead(const char *szDir) {
    QLOG_ERR("cannot read the mark of the backup [%s], errno = %d", szDir, errno);
    return -1;
}

} // namespace

namespace updt {

void BackupMarker::Saved(const std::string &name) {
    auto sum = [path = dir_ + "/" + name] {
        Sum s;
        s.fd = OpenRegular(path);
        s.ok = s.fd && ::fstat(s.fd.get(), &s.before) == 0 &&
               updt::Crc32OfFile(s.fd.get(), 0, s.size, s.crc);
        s.err = errno;
        return s;
    };
    std::future<Sum> pending;
    try {
        pending = std::async(std::launch::async, sum);
    } catch (const std::system_error &) {
        // No thread to be had: summed when the mark is written.
        pending = std::async(std::launch::deferred, sum);
    }
    pending_.emplace_back(name, std::move(pending));
}

namespace {

bool SameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether path still names the file that was summed, unchanged since: a copy
// removed, replaced or written again after its sum is not what the mark
// would vouch for. false with errno set.
bool StillAsSummed(const std::string &path, const BackupMarker::Sum &s) {
    struct stat named, now;
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(s.fd.get(), &now) != 0)
        return false;
    if (named.st_dev != s.before.st_dev || named.st_ino != s.before.st_ino ||
        static_cast<std::uint64_t>(now.st_size) != s.size ||
        !SameTime(now.st_mtim, s.before.st_mtim)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

} // namespace

bool BackupMarker::Mark() {
    Records recs;
    bool ok = true;
    // Every sum is collected, also after a failure, so that none is left
    // running.
    for (auto &[name, future] : pending_) {
        Sum s = future.get();
        if (!ok)
            continue;
        const std::string path = dir_ + "/" + name;
        // The file reaches the medium before the mark that vouches for it.
        if (s.ok && (!StillAsSummed(path, s) || ::fsync(s.fd.get()) != 0)) {
            s.ok = false;
            s.err = errno;
        }
        if (!s.ok) {
            QLOG_ERR("fail to sync the backup [%s], errno = %d", path.c_str(), s.err);
            ok = false;
            continue;
        }
        Record rec;
        rec.kind = Record::kSaved;
        rec.name = name;
        rec.size = s.size;
        rec.crc = s.crc;
        recs.push_back(rec);
    }
    pending_.clear();
    return ok && WriteMark(ByPath(dir_.c_str()), recs);
}

bool KeepMark(const char *szDir, std::string &kept) {
    kept.clear();
    if (szDir == nullptr || szDir[0] == '\0')
        return false;
    // No mark (nor, it may be, a directory): nothing to keep.
    if (!UPDTBackupMarked(szDir))
        return true;
    Records recs;
    if (!ReadMark(ByPath(szDir), recs)) {
        CannotRead(szDir);
        return false;
    }
    for (const Record &rec : recs)
        kept += FormatLine(rec);
    return true;
}

bool PutBackMark(const char *szDir, const std::string &kept) {
    if (kept.empty() && !UPDTBackupMarked(szDir))
        return true;
    Records recs;
    for (const std::string &line : Split(kept)) {
        Record rec;
        if (!ParseLine(line, rec))
            return false;
        recs.push_back(rec);
    }
    return WriteMark(ByPath(szDir), recs);
}

} // namespace updt

extern "C" int UPDTMarkBackup(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    updt::BackupMarker marker(szDir);
    for (const std::string &name : Split(szNames))
        marker.Saved(name);
    return marker.Mark() ? 0 : -1;
}

namespace {

int AddToMark(const Dir &dir, const char *szNames) {
    Records recs;
    if (!ReadMark(dir, recs))
        return CannotRead(dir.path.c_str());
    Names added;
    for (const std::string &name : Split(szNames))
        if (Find(recs, name) == nullptr &&
            std::find(added.begin(), added.end(), name) == added.end())
            added.push_back(name);
    return RecordSaved(dir, added, true, recs) && WriteMark(dir, recs) ? 0 : -1;
}

bool Marked(const Dir &dir) {
    struct stat st;
    return ::fstatat(dir.fd, dir.Mark().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

int MarkLists(const Dir &dir, const char *szName) {
    Records recs;
    if (szName == nullptr || !Marked(dir) || !ReadMark(dir, recs))
        return 0;
    return Find(recs, szName) != nullptr ? 1 : 0;
}

int RemoveFromMark(const Dir &dir, const char *szNames) {
    if (!Marked(dir))
        return 0;
    Records recs;
    if (!ReadMark(dir, recs))
        return CannotRead(dir.path.c_str());
    const Names gone = Split(szNames);
    const std::size_t before = recs.size();
    recs.erase(std::remove_if(recs.begin(), recs.end(),
                              [&](const Record &r) {
                                  return std::find(gone.begin(), gone.end(), r.name) != gone.end();
                              }),
               recs.end());
    if (recs.size() == before)
        return 0;
    return WriteMark(dir, recs) ? 0 : -1;
}

bool UsableAt(int dirFd, const char *szDir) {
    return dirFd >= 0 && szDir != nullptr && szDir[0] != '\0';
}

} // namespace

int updt::AddToBackupMarkAt(int dirFd, const char *szDir, const char *szNames) {
    if (!UsableAt(dirFd, szDir) || szNames == nullptr)
        return -1;
    return AddToMark(Dir{dirFd, szDir}, szNames);
}

int updt::BackupMarkListsAt(int dirFd, const char *szDir, const char *szName) {
    return UsableAt(dirFd, szDir) ? MarkLists(Dir{dirFd, szDir}, szName) : 0;
}

int updt::RemoveFromBackupMarkAt(int dirFd, const char *szDir, const char *szNames) {
    if (!UsableAt(dirFd, szDir) || szNames == nullptr)
        return -1;
    return RemoveFromMark(Dir{dirFd, szDir}, szNames);
}

extern "C" int UPDTAddToBackupMark(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    return AddToMark(ByPath(szDir), szNames);
}

extern "C" int UPDTBackupMarked(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return 0;
    return Marked(ByPath(szDir)) ? 1 : 0;
}

extern "C" int UPDTBackupMarkLists(const char *szDir, const char *szName) {
    if (szDir == nullptr || szDir[0] == '\0')
        return 0;
    return MarkLists(ByPath(szDir), szName);
}

extern "C" int UPDTCheckBackupFile(const char *szDir, const char *szName) {
    Records recs;
    if (szName == nullptr || !UPDTBackupMarked(szDir))
        return UPDT_BACKUP_FILE_UNLISTED;
    if (!ReadMark(ByPath(szDir), recs)) {
        CannotRead(szDir);
        return UPDT_BACKUP_FILE_BAD;
    }
    const Record *rec = Find(recs, szName);
    return rec == nullptr ? UPDT_BACKUP_FILE_UNLISTED : Check(szDir, *rec);
}

extern "C" int UPDTCheckBackupMark(const char *szDir) {
    Records recs;
    if (!UPDTBackupMarked(szDir))
        return 0;
    if (!ReadMark(ByPath(szDir), recs))
        return CannotRead(szDir);
    int iResult = 0;
    bool blLegacy = false;
    for (const Record &rec : recs) {
        blLegacy = blLegacy || rec.kind == Record::kLegacy;
        if (Check(szDir, rec) == UPDT_BACKUP_FILE_BAD)
            iResult = -1;
    }
    if (blLegacy)
        QLOG_ERR("the mark of the backup [%s] records no sizes or checksums: its files are "
                 "taken as they are",
                 szDir);
    return iResult;
}

extern "C" int UPDTRemoveFromBackupMark(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    return RemoveFromMark(ByPath(szDir), szNames);
}

extern "C" int UPDTClearBackupMark(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return -1;
    return WriteMark(ByPath(szDir), {}) ? 0 : -1;
}

extern "C" void UPDTLoadBackupPointer(void) {
    Pointed().clear();
    std::string text;
    if (!ReadSmallFile(PointerPath(), text)) {
        if (errno != ENOENT)
            QLOG_ERR("cannot read [%s], errno = %d", PointerPath().c_str(), errno);
        return;
    }
    for (const std::string &dir : Split(text)) {
        if (dir[0] == '/' && dir.find('\0') == std::string::npos && UPDTBackupMarked(dir.c_str())) {
            QLOG_ERR("[%s] names the backup of an unfinished update in [%s]", PointerPath().c_str(),
                     dir.c_str());
            Pointed().push_back(dir);
        }
    }
}

namespace {

// What a line of the pointer names, as a run finds it.
enum class Named {
    kMarked,   // a directory with its mark: the backup of an unfinished update
    kUnmarked, // a directory without a mark, or no directory: nothing to restore
    kOther,    // something stands where the mark goes, which is no mark
    kAway,     // cannot be looked at: its volume is not mounted, or it is gone
    kNotAPath, // no absolute path: the pointer is damaged
};

Named Judge(const std::string &line, int &err) {
    if (line[0] != '/' || line.find('\0') != std::string::npos)
        return Named::kNotAPath;
    struct stat st;
    if (::stat(line.c_str(), &st) != 0) {
        err = errno;
        return Named::kAway;
    }
    if (!S_ISDIR(st.st_mode))
        return Named::kUnmarked;
    if (::lstat(ByPath(line.c_str()).Mark().c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? Named::kMarked : Named::kOther;
    if (errno == ENOENT)
        return Named::kUnmarked;
    err = errno;
    return Named::kAway;
}

// A line as the log shows it: bytes that are no printable text become '?'.
std::string Shown(const std::string &line) {
    std::string out = line;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

} // namespace

extern "C" int UPDTCheckBackupPointer(void) {
    const char *szPointer = PointerPath().c_str();
    std::string text;
    if (!ReadSmallFile(PointerPath(), text)) {
        if (errno == ENOENT) {
            Pointed().clear();
            return 0;
        }
        QLOG_ERR("[%s] cannot be read (errno = %d): the backups of unfinished updates it names "
                 "cannot be found, and nothing is written. Make it a readable file again, or "
                 "remove it once no such backup is known to be left",
                 szPointer, errno);
        return -1;
    }
    Names marked, stale;
    bool ok = true;
    for (const std::string &line : Split(text)) {
        int err = 0;
        switch (Judge(line, err)) {
        case Named::kMarked:
            marked.push_back(line);
            break;
        case Named::kUnmarked:
            stale.push_back(line);
            break;
        case Named::kOther:
            break;
        case Named::kAway:
            QLOG_ERR("[%s] names [%s], the backup of an unfinished update, which cannot be "
                     "reached (errno = %d): nothing is written. Mount its volume again and run "
                     "the update again, or remove that line from [%s] once the backup is known "
                     "to be gone",
                     szPointer, Shown(line).c_str(), err, szPointer);
            ok = false;
            break;
        case Named::kNotAPath:
            QLOG_ERR("[%s] holds the line [%s], which is no absolute path: nothing is written. "
                     "Remove that line from [%s] once no backup of an unfinished update is known "
                     "to be left",
                     szPointer, Shown(line).c_str(), szPointer);
            ok = false;
            break;
        }
    }
    if (!ok)
        return -1;
    Pointed() = marked;
    // The trace of a run cut off between removing a mark and its line. Taken
    // off now, so that the line cannot outlive its directory; one that stays
    // is harmless while the directory does.
    if (!stale.empty()) {
        Names kept = Split(text);
        for (const std::string &line : stale)
            kept.erase(std::remove(kept.begin(), kept.end(), line), kept.end());
        if (WritePointer(kept)) {
            for (const std::string &line : stale)
                QLOG_ERR("took [%s] off [%s]: it holds no mark", Shown(line).c_str(), szPointer);
        } else {
            QLOG_ERR("fail to take the lines without a mark off [%s], errno = %d", szPointer,
                     errno);
        }
    }
    return 0;
}

extern "C" int UPDTUnlistBackupDir(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return -1;
    if (UpdatePointer(szDir, false))
        return 0;
    QLOG_ERR("cannot take [%s] off [%s], errno = %d: the directory is kept, so that no line of "
             "it names a directory that is gone",
             szDir, PointerPath().c_str(), errno);
    return -1;
}

extern "C" const char *UPDTPointedBackup(const char *szBase) {
    if (szBase == nullptr)
        return nullptr;
    const std::string tail = std::string("/") + szBase;
    for (const std::string &dir : Pointed())
        if (dir.size() > tail.size() &&
            dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0 &&
            UPDTBackupMarked(dir.c_str()))
            return dir.c_str();
    return nullptr;
}

extern "C" void UPDTSetBackupPointerPath(const char *szPath) {
    PointerPath() = szPath != nullptr ? szPath : UPDT_BACKUP_POINTER;
    Pointed().clear();
}

namespace updt {

qlibc::unique_fd OpenRegularFile(const std::string &path) {
    return OpenRegular(path);
}

} // namespace updt
