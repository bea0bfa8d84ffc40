// Commands run inside a directory held open, and the one way a file is
// saved into a backup directory by a command.
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/update_dir.hpp"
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

int SaveByCommand(const HeldDir &dir, const std::string &name, const char *szCmd) {
    if (dir.Unlink(name) != 0 && errno != ENOENT) {
        QLOG_ERR("fail to remove [%s], errno = %d", dir.Show(name).c_str(), errno);
        return -1;
    }
    const int iExit = ShellExitCodeIn(dir.Fd(), szCmd);
    // Made under umask 077: readable by all, as what it saves is, from here
    // on.
    if (!SettleSavedFile(dir, name.c_str()))
        return -1;
    return iExit;
}

} // namespace updt
