/* One update run at a time: the lock that the update run and the on-disk
 * comparison (both mount /tmpRoot and write the run's fixed files) hold for
 * their whole pass. */
#ifndef UPDATER_RUN_LOCK_H
#define UPDATER_RUN_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The lock file. */
#define UPDT_RUN_LOCK_PATH "/run/updater.lock"

/* Takes the run lock without waiting. Returns the descriptor that holds it
 * (keep it open for the whole pass; closing it releases the lock), or -1,
 * logged, when another run holds it or the lock file cannot be opened. The
 * descriptor is closed on exec: programs the run starts do not hold it. */
int UPDTTakeRunLock(void);

#ifdef __cplusplus
}
#endif

#endif
