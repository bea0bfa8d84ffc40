// Forks a child and prepares it as the option bits ask: quiet standard streams, closed descriptors,
// clean environment, new session, or detached as a daemon.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/proc_internal.hpp"
#include "qlibc/lock.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"

namespace {

void NullStdio() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

void CloseFrom3() {
    long lMax = sysconf(_SC_OPEN_MAX);
    if (lMax <= 3)
        return;
    if (close_range(3, static_cast<unsigned int>(lMax - 1), 0) == 0)
        return;
    for (long fd = 3; fd < lMax; ++fd)
        close(static_cast<int>(fd));
}

// Prepares a new child; the options apply in this fixed order whatever
// their numeric order.
void PrepareChild(unsigned int uiFlags) {
    if (uiFlags & QLIBC_PROC_RESET_NICE)
        setpriority(PRIO_PROCESS, 0, 0);
    if (uiFlags & QLIBC_PROC_CLEAN_ENV) {
        const char *szPath = getenv("PATH");
        bool hasPath = szPath != nullptr;
        std::string path = hasPath ? szPath : "";
        clearenv();
        if (hasPath)
            setenv("PATH", path.c_str(), 1);
    }
    if (uiFlags & (QLIBC_PROC_CLOSE_LOCKS | QLIBC_PROC_CLOSE_FDS))
        QLIBCFileLockTableCloseAll();
    if (uiFlags & QLIBC_PROC_NULL_STDIO)
        NullStdio();
    if (uiFlags & QLIBC_PROC_CLOSE_FDS)
        CloseFrom3();
    if (uiFlags & QLIBC_PROC_DAEMON) {
        pid_t pid = fork();
        if (pid < 0) {
            QLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0)
            _exit(0);
        usleep(1);
    }
    if (uiFlags & QLIBC_PROC_SETSID)
        setsid();
    if (uiFlags & QLIBC_PROC_CHDIR_ROOT)
        (void)!chdir("/");
}

} // namespace

extern "C" pid_t QLIBCProcFork(unsigned int uiFlags) {
    // Buffered output would otherwise be written by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        QLIBC_ERROR(QLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        PrepareChild(uiFlags);
        return 0;
    }
    if (!(uiFlags & QLIBC_PROC_DAEMON))
        return pid;

    // Only the intermediate child is waited for: it reports whether the
    // grandchild was started.
    int iStatus = 0;
    if (qlibc::proc::WaitChild(pid, iStatus) < 0)
        return errno == ECHILD ? 1 : -1;
    return ((iStatus >> 8) & 0xFF) == 0 ? 1 : -1;
}
