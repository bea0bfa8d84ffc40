// The pointer that names every marked backup directory in one file of the
// system, so that a later run finds them whatever volume or update directory
// it is given: how it is written with each mark, read at the start of a run
// and judged before the run writes anything.
#include "common/backup_mark.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/backup_mark_internal.hpp"
#include "common/message_text.hpp"
#include "common/progress.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

using namespace updt::backup;
using updt::InMessage;

namespace {

// The marked directories the pointer named when the run started.
std::vector<std::string> &Pointed() {
    static std::vector<std::string> dirs;
    return dirs;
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
               qlibc::sync_directory(qlibc::parent_dir(path).c_str());
    std::string out;
    for (const std::string &d : dirs)
        out += d + "\n";
    return WriteFileSafely(path, out);
}

} // namespace

namespace updt::backup {

std::string &PointerPath() {
    static std::string path = UPDT_BACKUP_POINTER;
    return path;
}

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
    if (!WritePointer(dirs))
        return false;
    // A line this run took off names nothing for it any more, whatever is
    // marked under that path afterwards.
    if (!add)
        Pointed().erase(std::remove(Pointed().begin(), Pointed().end(), line), Pointed().end());
    return true;
}

} // namespace updt::backup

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

// Tells the user, through the message file, which backups stop the run and
// what to do; the log says the same, line by line.
void TellUnreachable(const Names &away) {
    const bool one = away.size() == 1;
    std::string paths;
    for (const std::string &line : away)
        paths += (paths.empty() ? "[" : ", [") + InMessage(line) + "]";
    const std::string text =
        std::string(one ? "The backup of an unfinished update in "
                        : "The backups of unfinished updates in ") +
        paths + " cannot be reached: nothing is written. Mount " +
        (one ? "its volume" : "their volumes") + " again and run the update again, or remove " +
        (one ? "that line" : "those lines") + " from [" + InMessage(PointerPath()) + "] once " +
        (one ? "the backup is" : "the backups are") + " known to be gone.";
    UPDTWriteExtraMessage(text.c_str());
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
    Names marked, stale, away;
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
            away.push_back(line);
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
    if (!away.empty())
        TellUnreachable(away);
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
