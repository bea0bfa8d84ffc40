// Closes a pipe stream opened by QLIBCProcPopen and waits for its child.
#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>

#include "proc/proc_internal.hpp"
#include "proc/proc_popen_list.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"

// Returns the child's raw wait status, which macros such as WIFEXITED decode, 0 when the child was
// already collected elsewhere, or -1.
extern "C" int QLIBCProcPclose(FILE *fp) {
    if (fp == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = -1;
    bool found = false;
    QLIBCProcPopenLock();
    for (POPEN_REC **ppRec = &gPopenList.head; *ppRec != nullptr; ppRec = &(*ppRec)->next) {
        POPEN_REC *pRec = *ppRec;
        if (pRec->fp == fp) {
            // The stream is closed before waiting. For a write pipe this gives the child end of
            // file, without which it might never exit.
            std::fclose(fp);
            *ppRec = pRec->next;
            pid = pRec->pid;
            std::free(pRec);
            found = true;
            break;
        }
    }
    QLIBCProcPopenUnlock();
    if (!found) {
        QLIBC_ERROR(QLIBC_ERR_WAIT_FAILED);
        return -1;
    }

    int iStatus = 0;
    // The wait runs with the lock released, so other pipe calls are not held up while the child
    // runs.
    if (qlibc::proc::WaitChild(pid, iStatus) < 0) {
        if (errno == ECHILD)
            return 0;
        QLIBC_ERROR(QLIBC_ERR_WAIT_FAILED);
        return -1;
    }
    return iStatus;
}
