// The boot backup directory: the check before anything is saved in it or
// taken from it, and the descriptor that every write into it goes through.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/update_dir.hpp"
#include "common/updater.h"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace updt {

namespace {

// Whether anything stands under the mark's name in the directory open at fd
// (what cannot be looked at counts too): such a directory may hold the
// backup of an unfinished update.
bool MarkStands(int fd) {
    struct stat st;
    return ::fstatat(fd, UPDT_BACKUP_MARK_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

qlibc::unique_fd CannotSettle(const char *szDir) {
    const int e = errno;
    QLOG_ERR("fail to set the mode of [%s], errno = %d", szDir, e);
    errno = e;
    return {};
}

enum class Use {
    kTake, // read, or written only as it is
    kSave, // saved into: put right when it holds no mark
    kMake, // the same, and made when nothing stands under the name
};

qlibc::unique_fd Open(char *szDir, std::size_t cbDir, Use use) {
    if (!BootBackupPath(szDir, cbDir)) {
        QLOG_ERR("the path of %s does not fit", kBootBackupDirName);
        errno = ENAMETOOLONG;
        return {};
    }
    // Opened, never followed, and judged through the descriptor: what is
    // checked is what is written into, whatever the name leads to later.
    qlibc::own_dir d = qlibc::open_own_dir(szDir, use == Use::kMake);
    if (d.fault == qlibc::own_dir_fault::absent) {
        errno = ENOENT;
        return {};
    }
    if (d.fault == qlibc::own_dir_fault::unreadable) {
        QLOG_ERR("cannot look at [%s], errno = %d", szDir, d.error);
        errno = d.error;
        return {};
    }
    // A directory of the system's own is saved into with no ACL and, while
    // it holds no mark, mode 0755, whatever the umask or the volume's default
    // ACL gave it when it was made: none of its copies then grants anyone
    // else a right. One that others could write is first put right, so that
    // no one else can put a mark in it any more, and then used only when it
    // holds none: whatever a mark in it vouches for, another user may have
    // put there.
    const int fd = d.fd.get();
    switch (d.fault) {
    case qlibc::own_dir_fault::none:
        if (use == Use::kTake || d.made)
            return std::move(d.fd);
        if (!qlibc::settle_own_mode(fd, MarkStands(fd) ? d.st.st_mode & 07777 : 0755))
            return CannotSettle(szDir);
        return std::move(d.fd);
    case qlibc::own_dir_fault::others_may_write:
        if (use == Use::kTake)
            break;
        if (!qlibc::settle_own_mode(fd, 0755))
            return CannotSettle(szDir);
        QLOG_ERR("[%s] was writable by others than its owner: set to mode 0755", szDir);
        if (MarkStands(fd))
            break;
        return std::move(d.fd);
    default:
        break;
    }
    // Anyone who may write the volume's root may put a link or a directory of
    // their own under the name: saved images would go where it leads, and
    // what it holds would be taken for the old boot images.
    QLOG_ERR("[%s] is not a directory of this system's own (a link, another kind of entry, "
             "or a directory that others own or may write): refused",
             szDir);
    errno = EPERM;
    return {};
}

} // namespace

qlibc::unique_fd OpenBootBackupDir(char *szDir, std::size_t cbDir) {
    return Open(szDir, cbDir, Use::kTake);
}

qlibc::unique_fd OpenBootBackupDirToSave(char *szDir, std::size_t cbDir, bool blMake) {
    return Open(szDir, cbDir, blMake ? Use::kMake : Use::kSave);
}

bool BootBackupPassedOver(const char *szDir) {
    if (!gblGroupUpdate || szDir == nullptr || !UPDTBackupMarked(szDir))
        return false;
    if (const char *szPointed = UPDTPointedBackup(kBootBackupDirName);
        szPointed != nullptr && std::strcmp(szPointed, szDir) == 0)
        return false;
    // What stands in the sticky /tmp (the volume of -g on eMMC) under
    // another user's name was never made by a run of the updater.
    const qlibc::own_dir d = qlibc::open_own_dir(szDir, false);
    switch (d.fault) {
    case qlibc::own_dir_fault::link:
    case qlibc::own_dir_fault::foreign_owner:
    case qlibc::own_dir_fault::others_may_write:
        break;
    default:
        return false;
    }
    static bool blLogged = false;
    if (!blLogged)
        QLOG_ERR("pass over [%s]: it holds a mark, but %s and %s does not name it; an update "
                 "that saves nothing takes nothing from it",
                 szDir, qlibc::own_dir_fault_text(d.fault), UPDT_BACKUP_POINTER);
    blLogged = true;
    return true;
}

bool BootBackupDirUsable(bool blMayBeAbsent) {
    char dir[4096];
    if (OpenBootBackupDir(dir, sizeof dir))
        return true;
    if (errno != ENOENT)
        return false;
    if (!blMayBeAbsent)
        QLOG_ERR("cannot look at [%s], errno = %d", dir, ENOENT);
    return blMayBeAbsent;
}

bool SettleSavedFile(int dirFd, const char *szDir, const char *szName) {
    qlibc::unique_fd fd = qlibc::open_regular(szName, O_RDONLY, dirFd);
    if (!fd && errno == ENOENT)
        return true;
    if (!fd || !qlibc::settle_own_mode(fd.get(), 0644)) {
        QLOG_ERR("fail to set the mode of [%s/%s], errno = %d", szDir, szName, errno);
        return false;
    }
    return true;
}

bool BootBackupDirStillNamed(int dirFd, const char *szDir) {
    struct stat named, held;
    return ::lstat(szDir, &named) == 0 && ::fstat(dirFd, &held) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int ShellExitCodeIn(int dirFd, const char *szCmd) {
    // As system() runs it (a spawn that shares the memory until the exec, no
    // copy of the process), but in the directory itself rather than at its
    // name.
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &saved);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addfchdir_np(&actions, dirFd);
    ::posix_spawnattr_setsigmask(&attr, &saved);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char szSh[] = "sh", szC[] = "-c";
    std::string cmd(szCmd);
    char *argv[] = {szSh, szC, cmd.data(), nullptr};
    // What the command makes there grants no one else a right before its
    // mode is set: the child starts with the umask in force at the spawn.
    // No other thread of the run makes files.
    const mode_t mask = ::umask(077);
    pid_t pid = -1;
    const int iSpawn = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    ::umask(mask);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t w = -1;
    if (iSpawn == 0)
        while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    // A directory that cannot be entered, or no shell: as a child that could
    // not run the command.
    if (iSpawn != 0)
        return 127;
    if (w != pid)
        return 255;
    // A copy cut short by a signal is no copy.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace updt
