// The mark of a complete backup that belongs to an unfinished update: how it
// is made to survive a power cut, read and cleared.
#include "flash/backup_mark.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"

namespace {

// Opens without following a link and fsyncs; false when the open or the fsync fails. With
// O_DIRECTORY it makes the directory's entries durable.
bool SyncPath(const std::string &path, int flags) {
    qlibc::unique_fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::fsync(fd.get()) == 0;
}

// Loops over short writes and retries after EINTR; a zero-byte write counts as failure so the loop
// cannot spin.
bool WriteAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string MarkPath(const char *szDir) {
    return std::string(szDir) + "/" UPDT_BACKUP_MARK_NAME;
}

} // namespace

// szNames lists file names below szDir, one per line; empty lines are skipped, so "a\n\nb" syncs a
// and b. Any file that fails to sync stops the run before a mark exists.
extern "C" int UPDTMarkBackup(const char *szDir, const char *szNames) {
    if (szDir == nullptr || szDir[0] == '\0' || szNames == nullptr)
        return -1;
    const std::string dir(szDir), names(szNames);
    // Every saved file reaches the medium before the mark that vouches for it.
    for (std::size_t pos = 0; pos < names.size();) {
        std::size_t nl = names.find('\n', pos);
        std::string name =
            names.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = (nl == std::string::npos) ? names.size() : nl + 1;
        if (!name.empty() && !SyncPath(dir + "/" + name, O_RDONLY)) {
            QLOG_ERR("fail to sync the backup [%s/%s]", szDir, name.c_str());
            return -1;
        }
    }
    // The mark is written under a temporary name, synced, then renamed: after a power cut the mark
    // is either absent or whole.
    const std::string mark = MarkPath(szDir), tmp = mark + ".tmp";
    ::unlink(tmp.c_str());
    {
        qlibc::unique_fd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || !WriteAll(fd.get(), names) || ::fsync(fd.get()) != 0) {
            QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
            ::unlink(tmp.c_str());
            return -1;
        }
    }
    // The rename becomes durable only once the directory itself is synced.
    if (::rename(tmp.c_str(), mark.c_str()) != 0 || !SyncPath(dir, O_RDONLY | O_DIRECTORY)) {
        QLOG_ERR("fail to mark the backup [%s] as complete, errno = %d", szDir, errno);
        return -1;
    }
    return 0;
}

extern "C" int UPDTBackupMarked(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return 0;
    struct stat st;
    // Only a regular file counts; a link or directory under the mark's name does not mark the
    // backup.
    return ::lstat(MarkPath(szDir).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// The name must equal a whole line of the mark: with "hda1\nvendor" in the mark, "vendor" gives 1
// and "vend" gives 0.
extern "C" int UPDTBackupMarkLists(const char *szDir, const char *szName) {
    if (szName == nullptr || !UPDTBackupMarked(szDir))
        return 0;
    qlibc::unique_fd fd(::open(MarkPath(szDir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return 0;
    std::string text;
    char buf[1024];
    ssize_t n;
    // A read error ends the loop; the lines read so far are still searched.
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    const std::string line = std::string(szName);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        // The last line counts too when it has no newline.
        if (text.compare(pos, (nl == std::string::npos ? text.size() : nl) - pos, line) == 0)
            return 1;
        pos = (nl == std::string::npos) ? text.size() : nl + 1;
    }
    return 0;
}

extern "C" int UPDTClearBackupMark(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return -1;
    if (::unlink(MarkPath(szDir).c_str()) != 0) {
        // A mark that is already gone counts as cleared.
        if (errno == ENOENT)
            return 0;
        QLOG_ERR("fail to clear the mark of the backup [%s], errno = %d", szDir, errno);
        return -1;
    }
    // Without the directory sync the removal could be undone by a power cut.
    if (!SyncPath(szDir, O_RDONLY | O_DIRECTORY)) {
        QLOG_ERR("fail to sync [%s], errno = %d", szDir, errno);
        return -1;
    }
    return 0;
}
