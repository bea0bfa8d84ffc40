/* The process-wide list of open pipe streams. Internal. */
#ifndef QLIBC_PROC_POPEN_LIST_H
#define QLIBC_PROC_POPEN_LIST_H

#include <cstdio>
#include <sys/types.h>

#include "proc/child_status.h"

struct POPEN_REC {
    FILE *fp;        // the caller's stream over its end of the pipe
    pid_t pid;       // the child's process id
    POPEN_REC *next; // next record, NULL at the end
};

struct POPEN_LIST {
    int lock;        // 0 free, 1 taken (QLIBCProcPopenLock)
    POPEN_REC *head; // newest first
};

extern POPEN_LIST gPopenList;
// What the pipe helpers lifted from the SIGCHLD action while streams are
// open; put back when the last one is closed. Under the list lock.
extern qlibc::ChildStatusLift gPopenChildStatus;

#endif
