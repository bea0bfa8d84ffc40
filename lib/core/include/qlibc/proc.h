/* Child processes without a shell: fork and exec with option bits, pipes to
 * a child's standard streams, and I/O wrappers that retry interrupted calls. */
#ifndef QLIBC_PROC_H
#define QLIBC_PROC_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option bits for QLIBCProcFork and QLIBCProcExeclEx. */
#define QLIBC_PROC_NULL_STDIO 0x001  /* standard streams on /dev/null */
#define QLIBC_PROC_CLOSE_LOCKS 0x002 /* close the thread's lock files */
#define QLIBC_PROC_CLOSE_FDS 0x004   /* close lock files and descriptors 3 and up */
#define QLIBC_PROC_CLEAN_ENV 0x008   /* environment reduced to PATH */
#define QLIBC_PROC_CHDIR_ROOT 0x010  /* working directory "/" */
#define QLIBC_PROC_SETSID 0x020      /* new session */
#define QLIBC_PROC_DAEMON 0x040      /* double fork: the grandchild runs on */
#define QLIBC_PROC_RESET_NICE 0x080  /* scheduling priority 0 */
#define QLIBC_PROC_DROP_TO_OWNER                                                                   \
    0x100 /* QLIBCProcExeclEx: the program file owner's credentials                                \
           */
#define QLIBC_PROC_DEFAULT 0xBB

/* Forks and prepares the child. Parent: the child's pid (1 with
 * QLIBC_PROC_DAEMON once the program runs detached), -1 on failure. Child
 * (the grandchild with QLIBC_PROC_DAEMON): 0. */
pid_t QLIBCProcFork(unsigned int uiFlags);
/* Runs a program with the arguments that follow, up to a NULL, and waits for
 * it: its exit code 0..255 (255 when it cannot be executed), 0 when there is
 * no child to collect, -1 when it cannot be started or waited for or was
 * ended by a signal. */
int QLIBCProcExeclEx(const char *szPath, unsigned int uiFlags, ...);
/* QLIBCProcExeclEx with QLIBC_PROC_DEFAULT and at most four arguments; the
 * first NULL ends them. */
int QLIBCProcExecl(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                   const char *szArg4);
/* fork(); the child's standard streams go to /dev/null. */
pid_t QLIBCProcForkCloseIO(void);
/* 1 when the process exists, also when it belongs to another user; else 0
 * (always 0 for a pid at or below 0). */
int QLIBCProcAlive(pid_t pid);
/* The pid at the start of a pid file, above 0; 0 when there is none (also
 * for 0 and numbers beyond the int range), -1 when the path is NULL or the
 * file cannot be opened. */
int QLIBCProcReadPidFile(const char *szPath);

/* fgets, read and write, retried up to three times in all when interrupted
 * by a signal; errno is left as the caller had it. */
char *QLIBCProcFgets(char *szBuf, int iSize, FILE *fp);
ssize_t QLIBCProcRead(int fd, void *pBuf, size_t count);
ssize_t QLIBCProcWrite(int fd, const void *pBuf, size_t count);

/* Starts a program with one of its standard streams on a pipe and returns
 * the caller's end as a stream. Mode letters: r (read its output) or w
 * (feed its input), e (keep close-on-exec on the caller's end), B (with r:
 * standard output and error), E (with r: standard error only), p (the
 * program file owner's credentials). argv[0] is what the program sees. */
FILE *QLIBCProcPopenv(const char *szPath, const char *szMode, char *const argv[]);
/* As QLIBCProcPopenv; the arguments follow the mode, up to a NULL. */
FILE *QLIBCProcPopen(const char *szPath, const char *szMode, ...);
/* Closes a stream of QLIBCProcPopen(v) and returns the raw wait status of
 * its program; 0 when there is no child to collect; -1 on failure. */
int QLIBCProcPclose(FILE *fp);

/* The lock of the process-wide list of open pipe streams; taken only inside
 * the pipe helpers, released in every child of fork. */
void QLIBCProcPopenLock(void);
void QLIBCProcPopenUnlock(void);
/* Start-up: registers the list lock's fork handler. Runs once, before main. */
void QLIBCProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
