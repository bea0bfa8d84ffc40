// The boot backup directory: the check before anything is saved in it or
// taken from it, and the descriptor that every write into it goes through.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/update_dir.hpp"
#include "qlibc/log.h"

namespace updt {

qlibc::unique_fd OpenBootBackupDir(char *szDir, std::size_t cbDir) {
    if (!BootBackupPath(szDir, cbDir)) {
        QLOG_ERR("the path of %s does not fit", kBootBackupDirName);
        errno = ENAMETOOLONG;
        return {};
    }
    // Opened, never followed, and checked through the descriptor: what is
    // checked is what is written into, whatever the name leads to later.
    qlibc::unique_fd fd(::open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd) {
        const int e = errno;
        if (e == ENOENT)
            return {};
        // A link or another kind of entry under the name.
        if ((e == ELOOP || e == ENOTDIR) && ::lstat(szDir, &st) == 0) {
            st.st_mode = 0;
        } else {
            QLOG_ERR("cannot look at [%s], errno = %d", szDir, e);
            errno = e;
            return {};
        }
    } else if (::fstat(fd.get(), &st) != 0) {
        const int e = errno;
        QLOG_ERR("cannot look at [%s], errno = %d", szDir, e);
        errno = e;
        return {};
    }
    // Anyone who may write the volume's root may put a link or a directory of
    // their own under the name: saved images would go where it leads, and
    // what it holds would be taken for the old boot images.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        QLOG_ERR("[%s] is not a directory of this system's own (a link, another kind of entry, "
                 "or a directory that others own or may write): refused",
                 szDir);
        errno = EPERM;
        return {};
    }
    return fd;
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

bool BootBackupDirStillNamed(int dirFd, const char *szDir) {
    struct stat named, held;
    return ::lstat(szDir, &named) == 0 && ::fstat(dirFd, &held) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int ShellExitCodeIn(int dirFd, const char *szCmd) {
    // As system() runs it, but in the directory itself rather than at its
    // name.
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (::fchdir(dirFd) != 0)
            ::_exit(127);
        ::execl("/bin/sh", "sh", "-c", szCmd, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    pid_t w = -1;
    if (pid > 0)
        while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0 || w != pid)
        return 255;
    // A copy cut short by a signal is no copy.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace updt
