// The mark of a complete backup that belongs to an unfinished update: how it
// is made to survive a power cut, read, extended and cleared, also through a
// directory held open, and kept and put back around a release.
#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "common/backup_mark_internal.hpp"
#include "common/crc32.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

using namespace updt::backup;

namespace {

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

} // namespace

namespace updt::backup {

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

bool ReadSmallFile(const std::string &path, std::string &text, int at) {
    text.clear();
    qlibc::unique_fd fd = qlibc::open_regular(path.c_str(), O_RDONLY, at);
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

bool ReadMark(const Dir &dir, Records &out) {
    const char *szDir = dir.Path().c_str();
    out.clear();
    std::string text;
    if (!ReadSmallFile(UPDT_BACKUP_MARK_NAME, text, dir.Fd())) {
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

bool WriteFileSafely(const std::string &path, const std::string &text, int at) {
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

bool MarkedAt(const Dir &dir) {
    struct stat st;
    if (!dir.StatAt(UPDT_BACKUP_MARK_NAME, st))
        return errno != ENOENT;
    return S_ISREG(st.st_mode);
}

int CannotRead(const char *szDir) {
    QLOG_ERR("cannot read the mark of the backup [%s], errno = %d", szDir, errno);
    return -1;
}

} // namespace updt::backup

namespace {

// Records the listed names of dir as they are now.
bool RecordSaved(const Dir &dir, const Names &names, bool blMissingOk, Records &out) {
    for (const std::string &name : names) {
        Record rec;
        rec.name = name;
        struct stat st;
        if (blMissingOk && !dir.StatAt(name, st) && errno == ENOENT) {
            rec.kind = Record::kAbsent;
        } else if (Measure(name, true, rec.size, rec.crc, dir.Fd())) {
            rec.kind = Record::kSaved;
        } else {
            QLOG_ERR("fail to sync the backup [%s], errno = %d", dir.Show(name).c_str(), errno);
            return false;
        }
        out.push_back(rec);
    }
    return true;
}

// Writes the mark with `recs` in place of the old one. No record left
// removes the mark, then its line of the pointer.
bool WriteMark(const Dir &dir, const Records &recs) {
    const char *szDir = dir.Path().c_str();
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
    if (!WriteFileSafely(UPDT_BACKUP_MARK_NAME, text, dir.Fd())) {
        QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
        return false;
    }
    return true;
}

} // namespace

namespace updt {

BackupMarker::~BackupMarker() {
    // A copy that never ended (it failed) lets its sum stop where it is.
    for (auto &[name, end] : copying_)
        end->Tell();
}

void BackupMarker::Copying(const std::string &name) {
    auto end = std::make_shared<WriteEnd>();
    // Its state as it stands once the copy is complete and summed.
    auto sum = [name, at = dir_.Fd(), end] {
        Sum s;
        s.fd = qlibc::open_regular(name.c_str(), O_RDONLY, at);
        s.ok = s.fd && updt::Crc32OfGrowingFile(s.fd.get(), *end, s.size, s.crc) &&
               ::fstat(s.fd.get(), &s.before) == 0;
        s.err = errno;
        return s;
    };
    try {
        pending_.emplace_back(name, std::async(std::launch::async, sum));
    } catch (const std::system_error &) {
        return; // no thread to be had: summed once it is saved
    }
    copying_.emplace_back(name, std::move(end));
}

void BackupMarker::Saved(const std::string &name) {
    for (auto it = copying_.begin(); it != copying_.end(); ++it) {
        if (it->first == name) {
            it->second->Tell();
            copying_.erase(it);
            return;
        }
    }
    auto sum = [name, at = dir_.Fd()] {
        Sum s;
        s.fd = qlibc::open_regular(name.c_str(), O_RDONLY, at);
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

// Whether name still names the file that was summed, unchanged since: a copy
// removed, replaced or written again after its sum is not what the mark
// would vouch for. false with errno set.
bool StillAsSummed(const Dir &dir, const std::string &name, const BackupMarker::Sum &s) {
    struct stat now;
    if (!qlibc::still_named(name.c_str(), s.fd.get(), dir.Fd()) || ::fstat(s.fd.get(), &now) != 0)
        return false;
    if (now.st_dev != s.before.st_dev || now.st_ino != s.before.st_ino ||
        static_cast<std::uint64_t>(now.st_size) != s.size ||
        !SameTime(now.st_mtim, s.before.st_mtim)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

} // namespace

bool BackupMarker::Mark() {
    // Whatever copy was not said complete is taken as it stands.
    for (auto &[name, end] : copying_)
        end->Tell();
    copying_.clear();
    Records recs;
    bool ok = true;
    // Every sum is collected, also after a failure, so that none is left
    // running.
    for (auto &[name, future] : pending_) {
        Sum s = future.get();
        if (!ok)
            continue;
        // The file reaches the medium before the mark that vouches for it.
        if (s.ok && (!StillAsSummed(dir_, name, s) || ::fsync(s.fd.get()) != 0)) {
            s.ok = false;
            s.err = errno;
        }
        if (!s.ok) {
            QLOG_ERR("fail to sync the backup [%s], errno = %d", dir_.Show(name).c_str(), s.err);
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
    return ok && WriteMark(dir_, recs);
}

bool KeepMark(const HeldDir &dir, std::string &kept) {
    kept.clear();
    if (!dir)
        return false;
    // No mark: nothing to keep.
    if (!MarkedAt(dir))
        return true;
    Records recs;
    if (!ReadMark(dir, recs)) {
        CannotRead(dir.Path().c_str());
        return false;
    }
    for (const Record &rec : recs)
        kept += FormatLine(rec);
    return true;
}

bool PutBackMark(const HeldDir &dir, const std::string &kept) {
    if (!dir)
        return false;
    if (kept.empty() && !MarkedAt(dir))
        return true;
    Records recs;
    for (const std::string &line : Split(kept)) {
        Record rec;
        if (!ParseLine(line, rec))
            return false;
        recs.push_back(rec);
    }
    return WriteMark(dir, recs);
}

bool Marked(const HeldDir &dir) {
    return dir && MarkedAt(dir);
}

bool ReadMarkRecords(const HeldDir &dir, MarkRecords &out) {
    out.clear();
    if (!dir)
        return false;
    if (ReadMark(dir, out))
        return true;
    CannotRead(dir.Path().c_str());
    return false;
}

const MarkRecord *FindRecord(const MarkRecords &recs, const std::string &name) {
    return Find(recs, name);
}

Listing MarkLists(const HeldDir &dir, const std::string &name) {
    Records recs;
    if (!dir || !ReadMarkRecords(dir, recs))
        return Listing::kUnknown;
    return Find(recs, name) != nullptr ? Listing::kListed : Listing::kUnlisted;
}

int AddToMark(const HeldDir &dir, const char *szNames) {
    if (!dir || dir.Path().empty() || szNames == nullptr)
        return -1;
    Records recs;
    if (!ReadMark(dir, recs))
        return CannotRead(dir.Path().c_str());
    Names added;
    for (const std::string &name : Split(szNames))
        if (Find(recs, name) == nullptr &&
            std::find(added.begin(), added.end(), name) == added.end())
            added.push_back(name);
    return RecordSaved(dir, added, true, recs) && WriteMark(dir, recs) ? 0 : -1;
}

namespace {

bool ListsAny(const Records &recs, const Names &names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &name) { return Find(recs, name) != nullptr; });
}

} // namespace

int RemoveFromMark(const HeldDir &dir, const char *szNames, std::string *pRemoved) {
    if (pRemoved != nullptr)
        pRemoved->clear();
    if (!dir || dir.Path().empty() || szNames == nullptr)
        return -1;
    if (!MarkedAt(dir))
        return 0;
    Records recs;
    if (!ReadMark(dir, recs))
        return CannotRead(dir.Path().c_str());
    const Records before = recs;
    const Names gone = Split(szNames);
    recs.erase(std::remove_if(recs.begin(), recs.end(),
                              [&](const Record &r) {
                                  return std::find(gone.begin(), gone.end(), r.name) != gone.end();
                              }),
               recs.end());
    if (recs.size() == before.size())
        return 0;
    if (pRemoved != nullptr)
        for (const Record &rec : before)
            if (Find(recs, rec.name) == nullptr)
                *pRemoved += FormatLine(rec);
    if (WriteMark(dir, recs))
        return 0;
    // The write may have failed after the new mark took the old one's place
    // (the directory's sync): read again, the names may be off all the same.
    // A caller told that the removal failed keeps what they vouch for, so
    // they go back as they were.
    Records now;
    if (ReadMark(dir, now) && ListsAny(now, gone))
        return -1;
    if (WriteMark(dir, before))
        QLOG_ERR("the mark of the backup [%s] is written back as it was", dir.Path().c_str());
    else
        QLOG_ERR("fail to write the mark of the backup [%s] back as it was", dir.Path().c_str());
    return -1;
}

int ClearMark(const HeldDir &dir) {
    if (!dir || dir.Path().empty())
        return -1;
    return WriteMark(dir, {}) ? 0 : -1;
}

} // namespace updt
