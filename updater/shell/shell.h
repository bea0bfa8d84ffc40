/* Shell command and mount helpers of the updater. */
#ifndef UPDATER_SHELL_H
#define UPDATER_SHELL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Mount point of the system partition. */
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/* Runs a shell command line and waits for it. 0 when it exited with 0 (or
 * was ended by a signal), -1 otherwise, with a log line unless the command
 * line is NULL. */
int UPDTExecute(const char *szCmd);

/* Unmounts the mount point: forced in a network install, else together with
 * everything mounted below it. Returns the unmount program's exit code. */
int UPDTUmount(const char *szMountPoint);

/* Mounts the system partition at /tmpRoot unless that device is mounted
 * there already. 0 when it is mounted there afterwards, else the non-zero
 * exit code of the program that failed. */
int UPDTMountRootPartition(const char *szDevPath);

/* UPDTMountRootPartition that also tells whether this call made the mount:
 * *pblMounted is 1 when it mounted the device, 0 when the device was mounted
 * there already or nothing was mounted. The caller unmounts /tmpRoot only
 * when it is 1, so a mount of another process is never taken away. */
int UPDTMountRootPartitionHere(const char *szDevPath, int *pblMounted);

#ifdef __cplusplus
}
#endif

#endif
