/* Per-thread table of the named lock files under /run/quorsdk/lock. */
#ifndef QLIBC_LOCK_H
#define QLIBC_LOCK_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a thread's lock-file table. */
typedef struct {
    FILE *fp;              /* the open lock file, or NULL */
    const char *szPath;    /* full path of the lock file ("" in the terminating row) */
    uint32_t mask;         /* the lock's bit; 0 only in the terminating row */
    int32_t iLockState;    /* lock state kept by the lock operations */
    int32_t iLockStateAux; /* second lock-state word of the lock operations */
} FILE_LOCK_ENTRY;

/* Rows that name a lock; the table has one more, terminating row. */
#define QLIBC_FILE_LOCK_COUNT 28

/* The thread-specific key under which each thread keeps its table. */
extern pthread_key_t gFileLockTableKey;

/* Start-up: creates the key and registers the fork handler. Runs once,
 * before main; not to be called again. */
void QLIBCFileLockTableInit(void);
/* The calling thread's table, created on first use; NULL on failure. */
FILE_LOCK_ENTRY *QLIBCFileLockTableGet(void);
/* Clears every lock state and closes every open lock file of the calling
 * thread's table; 0, or -1 when the table cannot be had or a close fails. */
int QLIBCFileLockTableCloseAll(void);
/* Fork child handler: the child holds none of the forking thread's locks. */
void QLIBCFileLockTableAtForkChild(void);
/* Thread-exit destructor: closes the table's files and frees it. */
void QLIBCFileLockTableFree(void *pTable);

#ifdef __cplusplus
}
#endif

#endif
