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

/* Readies a mount point that lies where others may write (/tmp/bootmnt),
 * so that no other user can rename it or write into it: a directory of this
 * process's own user stays (with a mount on it, as it is; a bare one that
 * others may write is set to mode 0755 without ACLs); a missing one is made
 * with mkdir(2) (and the directories above it when they are missing);
 * anything else at the name (a file, a link, a FIFO, another user's
 * directory with whatever it holds) is removed without being followed and
 * the name looked at again, three times at most. 0 when such a directory
 * stands there; -1, logged with the path, when what stands there cannot be
 * removed or keeps coming back. */
int QUORBootMountPointReady(const char *szMountPoint);
/* Runs pfnMount(pArg), which mounts the block device szDevice on
 * szMountPoint (and logs its own failure), and checks the mount table
 * afterwards: 0 when pfnMount answered 0 and the table shows the device's
 * file system (its root) as the last mount at szMountPoint. Otherwise -1,
 * logged when the table is the reason; every mount that appeared meanwhile,
 * of the device (wherever it landed) or at szMountPoint, is unmounted
 * again. */
int QUORBootMountChecked(const char *szDevice, const char *szMountPoint,
                         int (*pfnMount)(void *pArg), void *pArg);
/* Mounts a device at a mount point as ext2, else as vfat: 0, or -1. The
 * mount point is readied by QUORBootMountPointReady and the mount checked
 * by QUORBootMountChecked. */
int QUORBootFsMount(const char *szDevice, const char *szMountPoint);
/* iMount 1: takes the boot lock and mounts the device (NULL: the boot
 * partition) at /tmp/bootmnt: 0, or -1 with the lock released. Any other
 * iMount: unmounts /tmp/bootmnt and releases the lock that the mount took;
 * always 0. */
int QUORBootDevMountSet(const char *szDevice, int iMount);
/* The same for the EFI partition at /boot/efi. */
int QUORBootEfiMountSet(int iMount);
int QUORBootMount(void);
int QUORBootUmount(void);

#ifdef __cplusplus
}
#endif

#endif
