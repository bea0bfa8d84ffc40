// Opens a pipe to or from a program run without a shell.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "proc/proc_internal.hpp"
#include "proc/proc_popen_list.h"
#include "qlibc/cred.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"

namespace {

struct PopenMode {
    bool read = false;
    bool write = false;
    bool keepCloexec = false;
    bool ownerCreds = false;
    // Standard output is captured unless E is given, so a mode of "r" reads the program's output
    // alone.
    bool captureOut = true;
    bool captureErr = false;
};

// Fails on any other letter, and unless exactly one of r and w is given. For example, "rw" and "e"
// fail, "rB" reads output and errors together, and "rE" reads errors only.
bool ParseMode(const char *szMode, PopenMode &mode) {
    for (const char *p = szMode; *p != '\0'; ++p) {
        switch (*p) {
        case 'r':
            mode.read = true;
            break;
        case 'w':
            mode.write = true;
            break;
        case 'e':
            mode.keepCloexec = true;
            break;
        case 'p':
            mode.ownerCreds = true;
            break;
        case 'B': // the last of B and E decides about standard output
            mode.captureOut = true;
            mode.captureErr = true;
            break;
        case 'E':
            mode.captureOut = false;
            mode.captureErr = true;
            break;
        default:
            return false;
        }
    }
    return mode.read != mode.write;
}

// Puts the child's end of the pipe on a standard stream.
void DupOnto(int fd, int target) {
    // dup2 onto the same number does nothing and would leave the pipe's close-on-exec flag, so the
    // flag is cleared directly. A copy made by dup2 carries no such flag.
    if (fd != target) {
        dup2(fd, target);
    } else if (fcntl(fd, F_SETFD, 0) != 0) {
        QLOG_ERR("fcntl failed, %m");
    }
}

[[noreturn]] void RunChild(const char *szPath, const PopenMode &mode, int childFd,
                           char *const argv[]) {
    if (mode.read) {
        if (mode.captureOut)
            DupOnto(childFd, 1);
        if (mode.captureErr)
            DupOnto(childFd, 2);
    } else {
        DupOnto(childFd, 0);
    }

    // Standard streams not bound to the pipe go to /dev/null; if it cannot be opened, they stay as
    // inherited.
    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        if (mode.write) {
            dup2(nullFd, 1);
            dup2(nullFd, 2);
        } else {
            dup2(nullFd, 0);
            if (!mode.captureOut)
                dup2(nullFd, 1);
            if (!mode.captureErr)
                dup2(nullFd, 2);
        }
        if (nullFd > 2)
            close(nullFd);
    }

    // Streams that earlier calls opened are not inherited by the program.
    for (POPEN_REC *pRec = gPopenList.head; pRec != nullptr; pRec = pRec->next) {
        // The check keeps the standard streams open even when a listed stream uses one of them.
        int fd = fileno(pRec->fp);
        if (fd > 2)
            close(fd);
    }

    // With p, the exec happens only when ResetCredentialsByExecutableImpl succeeds. Exit code 127
    // reports any failure to start to QLIBCProcPclose.
    if (!mode.ownerCreds || ResetCredentialsByExecutableImpl(szPath, true))
        execv(szPath, argv);
    _exit(127);
}

} // namespace

extern "C" FILE *QLIBCProcPopenv(const char *szPath, const char *szMode, char *const argv[]) {
    PopenMode mode;
    if (szPath == nullptr || szMode == nullptr || argv == nullptr || !ParseMode(szMode, mode)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }

    int fds[2];
    // Both ends start close-on-exec, so programs started from other threads' forks do not inherit
    // them.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QLIBC_ERROR(QLIBC_ERR_SYSTEM_FAILED);
        return nullptr;
    }
    int callerFd = mode.read ? fds[0] : fds[1];
    int childFd = mode.read ? fds[1] : fds[0];

    // Allocated before forking, so that no allocation failure can follow a child that is already
    // running.
    auto *pRec = static_cast<POPEN_REC *>(std::calloc(1, sizeof(POPEN_REC)));
    if (pRec == nullptr) {
        close(fds[0]);
        close(fds[1]);
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    // Held across the fork: the child's copy of the list is then whole.
    QLIBCProcPopenLock();
    pid_t pid = fork();
    pRec->pid = pid;
    // Both the parent and the child reach this unlock, each on its own copy.
    QLIBCProcPopenUnlock();

    if (pid == 0)
        RunChild(szPath, mode, childFd, argv);

    // The parent drops the child's end; for a read pipe this lets reading see end of file once the
    // program exits.
    close(childFd);
    if (pid < 0) {
        QLIBC_ERROR(QLIBC_ERR_FORK_FAILED);
        close(callerFd);
        std::free(pRec);
        return nullptr;
    }

    FILE *fp = fdopen(callerFd, mode.read ? "r" : "w");
    if (fp == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        close(callerFd);
        std::free(pRec);
        return nullptr;
    }
    pRec->fp = fp;
    QLIBCProcPopenLock();
    pRec->next = gPopenList.head;
    gPopenList.head = pRec;
    QLIBCProcPopenUnlock();

    // The end becomes inheritable only once it stands on the list, so that a
    // child forked by another thread in between closes it either way.
    if (!mode.keepCloexec && fcntl(callerFd, F_SETFD, 0) != 0)
        QLOG_ERR("fcntl failed, %m");
    return fp;
}

// The arguments after szMode, up to a null pointer, become argv[1] onward, and argv[0] is szPath.
extern "C" FILE *QLIBCProcPopen(const char *szPath, const char *szMode, ...) {
    if (szPath == nullptr || szMode == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list args;
    va_start(args, szMode);
    char **argv = qlibc::proc::ArgvFromList(szPath, args);
    va_end(args);
    if (argv == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    FILE *fp = QLIBCProcPopenv(szPath, szMode, argv);
    // The vector can be freed at once, since the child works on its own copy of the memory.
    std::free(argv);
    return fp;
}
