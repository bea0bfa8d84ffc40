/* The boot lock and the mounts of the boot device's partitions.
 *
 * Every program of the appliance that mounts the boot device's partition
 * takes the boot lock first: one System V semaphore under BOOT_SEM_KEY, and
 * on systems that boot from a USB boot device the kernel's install flag,
 * a counter raised by writing "1" and lowered by writing "0".
 *
 * The lock does not nest: a process mounts, then unmounts, before it mounts
 * again. */
#ifndef QUOR_BOOT_H
#define QUOR_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

#define BOOT_SEM_KEY 0x09335808
#define QUOR_INSTALL_FLAG "/proc/sys/kernel/quor_install_flag"
#define QUOR_BOOT_DEVICE "/dev/quorboot2"
#define QUOR_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define QUOR_EFI_DEVICE "/dev/quorboot1"
#define QUOR_EFI_MOUNT_POINT "/boot/efi"

/* Gets (creating with value 1 when missing) the boot semaphore: 1, or 0. */
int QUORBootSemGet(int *pSemId);
/* Releases the boot semaphore once: 1, or 0. */
int QUORBootSemSignal(void);
/* Takes the semaphore (waiting without limit) and, on USB-boot systems,
 * raises the install flag: 1; 0 when either failed (the semaphore is then
 * not held). */
int QUORBootLock(void);
/* Lowers the install flag (USB-boot systems) and releases the semaphore:
 * 1, or 0 when lowering the flag failed. */
int QUORBootUnlock(void);

/* What QUORBootMountPointReady answers. */
#define QUOR_MOUNT_POINT_READY 0
/* The name cannot be looked at, or the directory put right (errno says
 * why). */
#define QUOR_MOUNT_POINT_FAILED (-1)
/* Nothing stood at the name and the directory could not be made (errno:
 * mkdir's). */
#define QUOR_MOUNT_POINT_NOT_MADE (-2)
/* What stands at the name is not the system's own directory and cannot be
 * removed: most often a mount on it, or under it (errno: the removal's,
 * EBUSY for a mount). */
#define QUOR_MOUNT_POINT_HELD (-3)
/* What stands at the name came back each time it was removed (errno:
 * EAGAIN). */
#define QUOR_MOUNT_POINT_COMES_BACK (-4)

/* Readies a mount point that lies where others may write (/tmp/bootmnt),
 * so that no other user can rename it or write into it: a directory of this
 * process's own user stays (with a mount on it, as it is; a bare one that
 * others may write is set to mode 0755 without ACLs); a missing one is made
 * with mkdir(2) (and the directories above it when they are missing);
 * anything else at the name (a file, a link, a FIFO, another user's
 * directory with whatever it holds) is removed without being followed and
 * the name looked at again, three times at most. QUOR_MOUNT_POINT_READY
 * when such a directory stands there; else one of the other answers above,
 * logged with the path. */
int QUORBootMountPointReady(const char *szMountPoint);
/* Runs pfnMount(pArg), which mounts the block device szDevice on
 * szMountPoint (and logs its own failure), and checks the mount table
 * afterwards: 0 when pfnMount answered 0 and the name leads to the device's
 * whole file system (as QUORBootMountedAt judges it). Otherwise -1,
 * logged when the table is the reason; every mount that appeared meanwhile,
 * of the device (wherever it landed) or at szMountPoint, is unmounted
 * again. */
int QUORBootMountChecked(const char *szDevice, const char *szMountPoint,
                         int (*pfnMount)(void *pArg), void *pArg);
/* Whether the name szMountPoint leads to the whole file system of the block
 * device szDevice: the top mount there is the device's (its device number
 * the device's st_rdev) with its root "/", as /proc/self/mountinfo shows
 * it. What a mount names as its source counts for nothing. 1 when it does,
 * 0 when it does not (also when nothing is mounted there), -1 with errno set
 * when szDevice is no block device or the mount table cannot be read. */
int QUORBootMountedAt(const char *szDevice, const char *szMountPoint);
/* Mounts a device at a mount point as ext2, else as vfat: 0, or -1. The
 * mount point is readied by QUORBootMountPointReady and the mount checked
 * by QUORBootMountChecked. The device's own mount found on the mount point
 * (one that a run killed before its unmount left behind) is unmounted
 * first; one that a process holds busy there is used as it is (0). On a
 * refused mount point, errno is EEXIST for QUOR_MOUNT_POINT_HELD and EAGAIN
 * for QUOR_MOUNT_POINT_COMES_BACK; no other failure leaves either. */
int QUORBootFsMount(const char *szDevice, const char *szMountPoint);
/* iMount 1: takes the boot lock and mounts the device (NULL: the boot
 * partition) at /tmp/bootmnt: 0, or -1 with the lock released (errno as
 * QUORBootFsMount left it). Any other iMount: unmounts /tmp/bootmnt and
 * releases the lock that the mount took; always 0. */
int QUORBootDevMountSet(const char *szDevice, int iMount);
/* The same for the EFI partition at /boot/efi. */
int QUORBootEfiMountSet(int iMount);
int QUORBootMount(void);
int QUORBootUmount(void);
/* QUORBootUmount before the boot partition is mounted again fresh: when a
 * process holds the partition busy at /tmp/bootmnt, it is detached from
 * there (MNT_DETACH) and stays that process's until it lets go, so that the
 * next mount is a mount of its own. Always 0. */
int QUORBootUmountDetached(void);

#ifdef __cplusplus
}
#endif

#endif
