// The boot lock (a system-wide semaphore, plus the install flag on USB-boot systems) and the boot
// partition mounts taken under it.
#include <cerrno>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "quor/boot.h"
#include "quor/manutil.h"

namespace {

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int SemOp(int iSemId, short sDelta) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = sDelta;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = ::semop(iSemId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes one byte into the install flag: '1' raises the kernel's count, '0'
// lowers it. false, logged, when the flag cannot be opened or written.
bool WriteInstallFlag(char cValue) {
    qlibc::unique_fd fd(::open(QUOR_INSTALL_FLAG, O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        QLOG_AT(LOG_ERR, __FILE_NAME__, __LINE__, "failed to open %s", QUOR_INSTALL_FLAG);
        return false;
    }
    if (QLIBCProcWrite(fd.get(), &cValue, 1) < 1) {
        QLOG_AT(LOG_ERR, __FILE_NAME__, __LINE__, "failed to %s refcnt on %s",
                cValue == '1' ? "inc" : "dec", QUOR_INSTALL_FLAG);
        return false;
    }
    return true;
}

// Takes of the boot lock by the mount legs of this process that are not yet
// released. A leg whose take failed holds nothing, so its unmount releases
// nothing: a release without a take would let two holders in at once.
int giMountLocks = 0;

// Unmounts szMountPoint. With blDetachBusy, the device's mount that a
// process holds busy there is detached instead, so that a mount that
// follows is a fresh one.
void Unmount(const char *szDevice, const char *szMountPoint, bool blDetachBusy) {
    if (::umount(szMountPoint) == 0 || errno != EBUSY || !blDetachBusy ||
        QUORBootMountedAt(szDevice, szMountPoint) != 1)
        return;
    if (::umount2(szMountPoint, MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        QLOG_ERR("[%s] on [%s] is in use (busy): detached from there, it stays with the "
                 "processes that use it",
                 szDevice, szMountPoint);
    else
        QLOG_ERR("cannot detach [%s] from [%s] (%m)", szDevice, szMountPoint);
}

int MountSet(const char *szDevice, const char *szMountPoint, int iMount,
             bool blDetachBusy = false) {
    if (iMount == 1) {
        if (QUORBootLock() == 1)
            ++giMountLocks;
        if (QUORBootFsMount(szDevice, szMountPoint) == 0)
            return 0;
        // The caller learns why from errno, which releasing the lock may
        // change.
        const int e = errno;
        if (giMountLocks > 0) {
            QUORBootUnlock();
            --giMountLocks;
        }
        errno = e;
        return -1;
    }
    Unmount(szDevice, szMountPoint, blDetachBusy);
    if (giMountLocks > 0) {
        QUORBootUnlock();
        --giMountLocks;
    }
    return 0;
}

} // namespace

extern "C" int QUORBootSemGet(int *pSemId) {
    if (pSemId == nullptr)
        return 0;
    int id = ::semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (::semctl(id, 0, SETVAL, arg) != 0)
            return 0;
        *pSemId = id;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    id = ::semget(BOOT_SEM_KEY, 1, 0666);
    if (id < 0)
        return 0;
    *pSemId = id;
    return 1;
}

namespace {

// Gets the boot semaphore and moves it by sDelta, logging what fails.
bool SemStep(short sDelta) {
    int id = -1;
    if (!QUORBootSemGet(&id)) {
        QLOG_TEXT(LOG_ERR, "QUORBootSemGet fail\n");
        return false;
    }
    if (SemOp(id, sDelta) != 0) {
        QLOG_TEXT(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
        return false;
    }
    return true;
}

} // namespace

extern "C" int QUORBootSemSignal(void) {
    return SemStep(1) ? 1 : 0;
}

extern "C" int QUORBootLock(void) {
    if (!SemStep(-1)) {
        QLOG_TEXT(LOG_ERR, "Wait fail");
        return 0;
    }
    if (QUORManutilIsUsbBoot() == 1 && !WriteInstallFlag('1')) {
        QUORBootSemSignal();
        return 0;
    }
    return 1;
}

extern "C" int QUORBootUnlock(void) {
    int answer = 1;
    if (QUORManutilIsUsbBoot() == 1 && !WriteInstallFlag('0'))
        answer = 0;
    if (!QUORBootSemSignal())
        QLOG_TEXT(LOG_ERR, "Signal fail");
    return answer;
}

namespace {

struct FsMount {
    const char *szDevice;
    const char *szMountPoint;
};

// Mounts as ext2, else as vfat; a mount point already in use is not logged.
int MountExt2OrVfat(void *pArg) {
    const auto *p = static_cast<const FsMount *>(pArg);
    for (const char *szType : {"ext2", "vfat"}) {
        if (::mount(p->szDevice, p->szMountPoint, szType, MS_SILENT, nullptr) == 0)
            return 0;
        if (errno == EBUSY)
            return -1;
    }
    QLOG_AT(LOG_ERR, __FILE_NAME__, __LINE__, "failed to mount boot device %s %s (errno:%d)",
            p->szDevice, p->szMountPoint, errno);
    return -1;
}

// How many mounts of the device, one over another, are taken off the mount
// point before it is mounted.
constexpr int kLeftMounts = 8;

// Takes the device's own mounts off the mount point, where an earlier run
// killed before its unmount left them: true when the device is then found
// there held busy by a process working in it, and used as it is.
bool UseOrUnmountLeftMount(const char *szDevice, const char *szMountPoint) {
    for (int n = 0; n < kLeftMounts && QUORBootMountedAt(szDevice, szMountPoint) == 1; ++n) {
        if (::umount2(szMountPoint, UMOUNT_NOFOLLOW) == 0) {
            QLOG_ERR("[%s] was left mounted on [%s]: unmounted, to be mounted again", szDevice,
                     szMountPoint);
            continue;
        }
        if (errno == EBUSY) {
            QLOG_ERR("[%s] is mounted on [%s] already and in use (busy): used as it is", szDevice,
                     szMountPoint);
            return true;
        }
        QLOG_ERR("cannot unmount [%s] left mounted on [%s] (%m)", szDevice, szMountPoint);
        break;
    }
    return false;
}

} // namespace

extern "C" int QUORBootFsMount(const char *szDevice, const char *szMountPoint) {
    if (szDevice == nullptr || szMountPoint == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The mount point lies in a world-writable directory: it must be a
    // directory of the system's own that no one else can swap for a link or
    // write into, and the partition must be found mounted on it before
    // anything is read or written there.
    const int ready = QUORBootMountPointReady(szMountPoint);
    if (ready == QUOR_MOUNT_POINT_READY) {
        if (UseOrUnmountLeftMount(szDevice, szMountPoint))
            return 0;
        FsMount arg{szDevice, szMountPoint};
        if (QUORBootMountChecked(szDevice, szMountPoint, MountExt2OrVfat, &arg) == 0)
            return 0;
    } else if (ready == QUOR_MOUNT_POINT_NOT_MADE) {
        QLOG_AT(LOG_ERR, __FILE_NAME__, __LINE__, "failed to mkdir. [%s]", szMountPoint);
    }
    // A refused mount point is told by two answers of errno of its own,
    // which no other failure leaves.
    if (ready == QUOR_MOUNT_POINT_HELD)
        errno = EEXIST;
    else if (ready == QUOR_MOUNT_POINT_COMES_BACK)
        errno = EAGAIN;
    else if (errno == EEXIST || errno == EAGAIN)
        errno = EIO;
    return -1;
}

extern "C" int QUORBootDevMountSet(const char *szDevice, int iMount) {
    if (iMount != 1)
        return MountSet(nullptr, QUOR_BOOT_MOUNT_POINT, iMount);
    char szDev[4096];
    if (!qlibc::format_to(szDev, sizeof szDev, "%s",
                          szDevice != nullptr ? szDevice : QUOR_BOOT_DEVICE))
        return -1;
    return MountSet(szDev, QUOR_BOOT_MOUNT_POINT, iMount);
}

extern "C" int QUORBootEfiMountSet(int iMount) {
    return MountSet(QUOR_EFI_DEVICE, QUOR_EFI_MOUNT_POINT, iMount);
}

extern "C" int QUORBootMount(void) {
    return QUORBootDevMountSet(QUOR_BOOT_DEVICE, 1);
}

extern "C" int QUORBootUmount(void) {
    return QUORBootDevMountSet(QUOR_BOOT_DEVICE, 0);
}

extern "C" int QUORBootUmountDetached(void) {
    return MountSet(QUOR_BOOT_DEVICE, QUOR_BOOT_MOUNT_POINT, 0, true);
}
