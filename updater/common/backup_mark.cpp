// The mark of a complete backup that belongs to an unfinished update: how it
// is made to survive a power cut, read, extended and cleared.
#include "common/backup_mark.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

namespace {

using Names = std::vector<std::string>;

bool SyncPath(const std::string &path, int flags) {
    qlibc::unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::fsync(fd.get()) == 0;
}

std::string MarkPath(const char *szDir) {
    return std::string(szDir) + "/" UPDT_BACKUP_MARK_NAME;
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

// The names the mark lists; false when there is a mark that cannot be read.
bool ReadMark(const char *szDir, Names &out) {
    out.clear();
    qlibc::unique_fd fd(::open(MarkPath(szDir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT;
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    out = Split(text);
    return true;
}

// Every saved file reaches the medium before the mark that vouches for it.
bool SyncSaved(const std::string &dir, const Names &names, bool blMissingOk) {
    for (const std::string &name : names) {
        struct stat st;
        if (blMissingOk && ::lstat((dir + "/" + name).c_str(), &st) != 0 && errno == ENOENT)
            continue;
        if (!SyncPath(dir + "/" + name, O_RDONLY)) {
            QLOG_ERR("fail to sync the backup [%s/%s]", dir.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// Writes the mark listing `names` in place of the old one: temporary name,
// sync, rename, sync of the directory. No name left removes the mark.
bool WriteMark(const char *szDir, const Names &names) {
    const std::string mark = MarkPath(szDir), tmp = mark + ".tmp";
    if (names.empty()) {
        if (::unlink(mark.c_str()) != 0) {
            if (errno == ENOENT)
                return true;
            QLOG_ERR("fail to clear the mark of the backup [%s], errno = %d", szDir, errno);
            return false;
        }
        if (!SyncPath(szDir, O_RDONLY | O_DIRECTORY)) {
            QLOG_ERR("fail to sync [%s], errno = %d", szDir, errno);
            return false;
        }
        return true;
    }
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    ::unlink(tmp.c_str());
    {
        qlibc::unique_fd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || !qlibc::write_all(fd.get(), text.data(), text.size()) ||
            ::fsync(fd.get()) != 0) {
            QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), mark.c_str()) != 0 || !SyncPath(szDir, O_RDONLY | O_DIRECTORY)) {
        QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
        return false;
    }
    return true;
}

bool Usable(const char *szDir, const char *szNames) {
    return szDir != nullptr && szDir[0] != '\0' && szNames != nullptr;
}

} // namespace

extern "C" int UPDTMarkBackup(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    const Names names = Split(szNames);
    return SyncSaved(szDir, names, false) && WriteMark(szDir, names) ? 0 : -1;
}

extern "C" int UPDTAddToBackupMark(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    Names names;
    if (!ReadMark(szDir, names)) {
        QLOG_ERR("cannot read the mark of the backup [%s], errno = %d", szDir, errno);
        return -1;
    }
    const Names added = Split(szNames);
    if (!SyncSaved(szDir, added, true))
        return -1;
    for (const std::string &name : added)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    return WriteMark(szDir, names) ? 0 : -1;
}

extern "C" int UPDTBackupMarked(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return 0;
    struct stat st;
    return ::lstat(MarkPath(szDir).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int UPDTBackupMarkLists(const char *szDir, const char *szName) {
    Names names;
    if (szName == nullptr || !UPDTBackupMarked(szDir) || !ReadMark(szDir, names))
        return 0;
    return std::find(names.begin(), names.end(), szName) != names.end() ? 1 : 0;
}

extern "C" int UPDTRemoveFromBackupMark(const char *szDir, const char *szNames) {
    if (!Usable(szDir, szNames))
        return -1;
    if (!UPDTBackupMarked(szDir))
        return 0;
    Names names;
    if (!ReadMark(szDir, names)) {
        QLOG_ERR("cannot read the mark of the backup [%s], errno = %d", szDir, errno);
        return -1;
    }
    const Names gone = Split(szNames);
    const std::size_t before = names.size();
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string &n) {
                                   return std::find(gone.begin(), gone.end(), n) != gone.end();
                               }),
                names.end());
    if (names.size() == before)
        return 0;
    return WriteMark(szDir, names) ? 0 : -1;
}

extern "C" int UPDTClearBackupMark(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return -1;
    return WriteMark(szDir, {}) ? 0 : -1;
}
