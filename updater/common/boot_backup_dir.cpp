// The boot backup directory: the check before anything is saved in it or
// taken from it, and the descriptor that every write into it goes through.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "common/updater.h"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace updt {

namespace {

HeldDir gHeldBoot;

// Whether anything stands under the mark's name in the directory open at fd
// (what cannot be looked at counts too): such a directory may hold the
// backup of an unfinished update.
bool MarkStands(int fd) {
    struct stat st;
    return ::fstatat(fd, UPDT_BACKUP_MARK_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

HeldDir CannotSettle(const std::string &dir) {
    const int e = errno;
    QLOG_ERR("fail to set the mode of [%s], errno = %d", dir.c_str(), e);
    errno = e;
    return HeldDir({}, dir);
}

enum class Use {
    kTake, // read, or written only as it is
    kSave, // saved into: put right when it holds no mark
    kMake, // the same, and made when nothing stands under the name
};

HeldDir Open(Use use) {
    char szDir[4096];
    if (!BootBackupPath(szDir, sizeof szDir)) {
        QLOG_ERR("the path of %s does not fit", kBootBackupDirName);
        errno = ENAMETOOLONG;
        return {};
    }
    const std::string dir = szDir;
    // Opened, never followed, and judged through the descriptor: what is
    // checked is what is written into, whatever the name leads to later.
    qlibc::own_dir d = qlibc::open_own_dir(szDir, use == Use::kMake);
    if (d.fault == qlibc::own_dir_fault::absent) {
        errno = ENOENT;
        return HeldDir({}, dir);
    }
    if (d.fault == qlibc::own_dir_fault::unreadable) {
        QLOG_ERR("cannot look at [%s], errno = %d", szDir, d.error);
        errno = d.error;
        return HeldDir({}, dir);
    }
    // A directory of the system's own is saved into with no ACL and, while
    // it holds no mark, mode 0755, whatever the umask or the volume's default
    // ACL gave it when it was made: none of its copies then grants anyone
    // else a right. One that others could write is first put right, so that
    // no one else can put a mark in it any more, and then used only when it
    // holds none: whatever a mark in it vouches for, another user may have
    // put there.
    const int fd = d.fd.get();
    switch (d.fault) {
    case qlibc::own_dir_fault::none:
        if (use == Use::kTake || d.made)
            return HeldDir(std::move(d.fd), dir);
        if (!qlibc::settle_own_mode(fd, MarkStands(fd) ? d.st.st_mode & 07777 : 0755))
            return CannotSettle(dir);
        return HeldDir(std::move(d.fd), dir);
    case qlibc::own_dir_fault::others_may_write:
        if (use == Use::kTake)
            break;
        if (!qlibc::settle_own_mode(fd, 0755))
            return CannotSettle(dir);
        QLOG_ERR("[%s] was writable by others than its owner: set to mode 0755", szDir);
        if (MarkStands(fd))
            break;
        return HeldDir(std::move(d.fd), dir);
    default:
        break;
    }
    // Anyone who may write the volume's root may put a link or a directory of
    // their own under the name: saved images would go where it leads, and
    // what it holds would be taken for the old boot images.
    QLOG_ERR("[%s] is not a directory of this system's own (a link, another kind of entry, "
             "or a directory that others own or may write): refused",
             szDir);
    errno = EPERM;
    return HeldDir({}, dir);
}

} // namespace

HeldDir OpenBootBackupDir() {
    return Open(Use::kTake);
}

HeldDir OpenBootBackupDirToSave(bool blMake) {
    return Open(blMake ? Use::kMake : Use::kSave);
}

const HeldDir &HeldBootBackup() {
    return gHeldBoot;
}

void HoldBootBackup(HeldDir dir) {
    gHeldBoot = std::move(dir);
}

const HeldDir &UseHeldBootBackup() {
    char szDir[4096];
    if (gHeldBoot && BootBackupPath(szDir, sizeof szDir) && gHeldBoot.Path() == szDir)
        return gHeldBoot;
    HeldDir dir = OpenBootBackupDir();
    const int e = errno;
    gHeldBoot = std::move(dir);
    errno = e;
    return gHeldBoot;
}

bool BootBackupPassedOver(const char *szDir) {
    if (!gblGroupUpdate || szDir == nullptr || !Marked(HeldDir::Look(szDir)))
        return false;
    if (const char *szPointed = UPDTPointedBackup(kBootBackupDirName);
        szPointed != nullptr && std::strcmp(szPointed, szDir) == 0)
        return false;
    // What stands in the sticky /tmp (the volume of -g on eMMC) under
    // another user's name was never made by a run of the updater.
    const qlibc::own_dir d = qlibc::open_own_dir(szDir, false);
    switch (d.fault) {
    case qlibc::own_dir_fault::link:
    case qlibc::own_dir_fault::foreign_owner:
    case qlibc::own_dir_fault::others_may_write:
        break;
    default:
        return false;
    }
    static bool blLogged = false;
    if (!blLogged)
        QLOG_ERR("pass over [%s]: it holds a mark, but %s and %s does not name it; an update "
                 "that saves nothing takes nothing from it",
                 szDir, qlibc::own_dir_fault_text(d.fault), UPDT_BACKUP_POINTER);
    blLogged = true;
    return true;
}

} // namespace updt
