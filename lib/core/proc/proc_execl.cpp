// Runs a program with its arguments, without a shell, and waits for its exit code.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/proc_internal.hpp"
#include "qlibc/cred.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"

namespace {

// Runs in the child: never returns.
[[noreturn]] void ExecChild(const char *szPath, unsigned int uiFlags, va_list args) {
    char **argv = qlibc::proc::ArgvFromList(szPath, args);
    if (argv == nullptr)
        _exit(-1);
    if (!(uiFlags & QLIBC_PROC_DROP_TO_OWNER) || ResetCredentialsByExecutableImpl(szPath, true))
        execv(szPath, argv);
    std::free(argv);
    _exit(-1);
}

} // namespace

extern "C" int QLIBCProcExeclEx(const char *szPath, unsigned int uiFlags, ...) {
    // A SIGCHLD action with SA_NOCLDWAIT would let the child's status be
    // discarded: lift the flag for the length of the call.
    struct sigaction act {};
    bool noCldWait = false;
    if (sigaction(SIGCHLD, nullptr, &act) == 0 && (act.sa_flags & SA_NOCLDWAIT)) {
        act.sa_flags &= ~SA_NOCLDWAIT;
        sigaction(SIGCHLD, &act, nullptr);
        noCldWait = true;
    }

    int iResult = -1;
    bool failed = false;
    pid_t pid = QLIBCProcFork(uiFlags);
    if (pid == 0) {
        va_list args;
        va_start(args, uiFlags);
        ExecChild(szPath, uiFlags, args);
    }
    if (pid < 0) {
        failed = true;
    } else if (uiFlags & QLIBC_PROC_DAEMON) {
        // The program runs detached in the grandchild; the intermediate
        // child has already been collected.
        iResult = 0;
    } else {
        int iStatus = 0;
        if (qlibc::proc::WaitChild(pid, iStatus) < 0) {
            // Collected elsewhere: nothing is known of it.
            if (errno == ECHILD)
                iResult = 0;
            else
                failed = true;
        } else if ((iStatus & 0x7F) != 0) {
            failed = true;
        } else {
            iResult = (iStatus >> 8) & 0xFF;
        }
    }
    if (failed) {
        QLIBC_ERROR(QLIBC_ERR_OPERATION_FAILED);
        iResult = -1;
    }

    if (noCldWait && sigaction(SIGCHLD, nullptr, &act) == 0) {
        act.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &act, nullptr);
    }
    return iResult;
}

extern "C" int QLIBCProcExecl(const char *szPath, const char *szArg1, const char *szArg2,
                              const char *szArg3, const char *szArg4) {
    return QLIBCProcExeclEx(szPath, QLIBC_PROC_DEFAULT, szArg1, szArg2, szArg3, szArg4,
                            static_cast<const char *>(nullptr));
}
