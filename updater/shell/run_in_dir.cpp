// Commands run inside a directory held open, and the one way a file is
// saved into a backup directory by a command.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/update_dir.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "shell/shell_exit_code.h"

namespace updt {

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

int SaveByCommand(const HeldDir &dir, const std::string &name, const char *szCmd,
                  const std::function<void()> &begins) {
    if (dir.Unlink(name) != 0 && errno != ENOENT) {
        QLOG_ERR("fail to remove [%s], errno = %d", dir.Show(name).c_str(), errno);
        return -1;
    }
    qlibc::unique_fd file(::openat(dir.Fd(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || !qlibc::settle_own_mode(file.get(), 0644)) {
        QLOG_ERR("fail to create [%s], errno = %d", dir.Show(name).c_str(), errno);
        if (file)
            dir.Unlink(name);
        return -1;
    }
    file.reset();
    if (begins)
        begins();
    const int iExit = ShellExitCodeIn(dir.Fd(), szCmd);
    // What a failed command left is no saved file.
    if (iExit != 0)
        dir.Unlink(name);
    return iExit;
}

} // namespace updt
