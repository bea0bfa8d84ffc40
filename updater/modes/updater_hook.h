/* Update hooks: actions compiled into the program that run before (-k pre)
 * and after (-k post) an update, each in a child process of its own. */
#ifndef UPDATER_HOOK_H
#define UPDATER_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* nType of a hook whose failure stops the upgrade flow (pre-hooks only). */
#define UPDT_HOOK_HARD 2

/* One row of a hook table; a row whose action is NULL ends the table. */
typedef struct {
    uint32_t nVersion;      /* 0: every installed build; else the highest one */
    int (*pfnAction)(void); /* 0 is success */
    int32_t nType;          /* UPDT_HOOK_HARD, or soft */
} UPDT_HOOK;

extern const UPDT_HOOK gPreHooks[];
extern const UPDT_HOOK gPostHooks[];

int UPDTPreHookNoop(void);
int UPDTPostHookNoop(void);

/* Runs the row's action when the installed build is one it applies to: the
 * action's value, 0 when the row does not apply, -1 for a NULL row. */
int UPDTHookExec(const UPDT_HOOK *pHook, uint32_t nBuild);

/* Runs the action in a child: the child's exit code (0..255); 128 plus the
 * signal number when a signal ended it; -1 when no child could be made or it
 * could not be waited for. */
int UPDTHookForkRun(int (*pfnAction)(void));

/* Runs the built-in pre-hooks (blPreHook 1) or post-hooks (-k). */
int UPDTRunHooks(int blPreHook);

/* UPDTRunHooks over a table of the caller's: blPreHook 1 runs it as the
 * pre-hooks, any other value as the post-hooks. */
int UPDTRunHookTable(int blPreHook, const UPDT_HOOK *pTable);

#ifdef __cplusplus
}
#endif

#endif
