/* Run state and result numbers of the updater. */
#ifndef UPDATER_H
#define UPDATER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result of one pass of the program; its low eight bits are the exit status. */
typedef enum {
    UPDT_OK = 0,
    UPDT_ERR_GENERAL = -1,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RESTORE_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NOT_NEWER = 10,
    UPDT_ERR_UNIQUE_MISMATCH = 12,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_SPACE_OR_INSTALL = 16,
    UPDT_ERR_MTD_INFO = 18,
    UPDT_ERR_PATCH_INFO = 19,
    UPDT_ERR_OLD_SYSTEM_OR_PATCH = 20,
    UPDT_ERR_BOOT_PARTITION = 21,
    UPDT_ERR_MTD_BUFFER = 23,
    UPDT_ERR_RUN_IN_PROGRESS = 24,
    UPDT_ERR_STAGE_FILES = 26,
    UPDT_ERR_MIGRATION_BACKUP = 61,
    UPDT_PRECHECK_INFORM = 62
} UPDT_RESULT;

/* What the run does after a branch of the flash update that returned a
 * non-zero result. */
typedef enum {
    UPDT_NEXT_COMMON_END = 0, /* stop: straight to the common end */
    UPDT_NEXT_ROLLBACK = 1,   /* stop: the rollback step, then the common end */
    UPDT_NEXT_CONTINUE = 2    /* keep the result, go on with the post-action */
} UPDT_NEXT_STEP;

/* Process-wide run state of one pass. */
extern char gszVolume[32];
extern char gszLang[8];
extern char gszArgv0[1024];
extern char gszUpdaterDir[256];
extern int gblGroupUpdate;
extern int gblEmmcBoot;
extern int gblNetInstall;

#ifdef __cplusplus
}
#endif

#endif
