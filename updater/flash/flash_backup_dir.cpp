// The checks a flash backup passes before anything is saved in it or taken
// from it: the directory, opened once, is the system's own, and each saved
// file, opened from it, is a regular file of a size that fits where it goes
// back.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/flash_internal.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace updt {

// Shares its judgement with the backup step, which opens the directory itself with true and passes
// it to AcceptFlashBackup.
bool OpenFlashBackup(const std::string &dir, HeldDir &out) {
    return AcceptFlashBackup(dir, qlibc::open_own_dir(dir.c_str(), false), out);
}

bool AcceptFlashBackup(const std::string &dir, qlibc::own_dir &&opened, HeldDir &out) {
    // Emptied first, so a refusal never leaves out holding an earlier directory.
    out.Reset();
    // Moved into d, so opened is consumed on every path, accepted or refused.
    qlibc::own_dir d = std::move(opened);
    switch (d.fault) {
    case qlibc::own_dir_fault::none:
        out = HeldDir(std::move(d.fd), dir);
        return true;
    // An absent directory carries no errno, so ENOENT is logged in its place.
    case qlibc::own_dir_fault::absent:
        QLOG_ERR("the flash backup [%s] is refused: %s, errno = %d", dir.c_str(),
                 qlibc::own_dir_fault_text(d.fault), ENOENT);
        break;
    case qlibc::own_dir_fault::unreadable:
        QLOG_ERR("the flash backup [%s] is refused: %s, errno = %d", dir.c_str(),
                 qlibc::own_dir_fault_text(d.fault), d.error);
        break;
    case qlibc::own_dir_fault::foreign_owner:
        QLOG_ERR("the flash backup [%s] is refused: %s (uid %u)", dir.c_str(),
                 qlibc::own_dir_fault_text(d.fault), static_cast<unsigned>(d.st.st_uid));
        break;
    // Only the permission and special bits are shown: a directory of mode 040777 logs 0777.
    case qlibc::own_dir_fault::others_may_write:
        QLOG_ERR("the flash backup [%s] is refused: %s (mode %04o)", dir.c_str(),
                 qlibc::own_dir_fault_text(d.fault), static_cast<unsigned>(d.st.st_mode & 07777));
        break;
    case qlibc::own_dir_fault::link:
    case qlibc::own_dir_fault::not_directory:
        QLOG_ERR("the flash backup [%s] is refused: %s", dir.c_str(),
                 qlibc::own_dir_fault_text(d.fault));
        break;
    }
    // Every refusal ends here, with out left empty.
    return false;
}

qlibc::unique_fd OpenSavedFile(const HeldDir &dir, const std::string &name, std::uint64_t ullMax,
                               struct stat &st) {
    const std::string path = dir.Show(name);
    qlibc::unique_fd fd = dir.OpenFile(name);
    // errno is kept before logging and put back after it, so the caller still sees why the open
    // failed.
    if (!fd) {
        const int e = errno;
        // These two errors are reported as a name that is no regular file; any other error is
        // logged with its number.
        if (e == ELOOP || e == EINVAL)
            QLOG_ERR("the saved file [%s] is not a regular file", path.c_str());
        else
            QLOG_ERR("the saved file [%s] cannot be opened, errno = %d", path.c_str(), e);
        errno = e;
        return fd;
    }
    // st is filled here both for the caller and for the size check below. On failure fd is
    // emptied.
    if (::fstat(fd.get(), &st) != 0) {
        QLOG_ERR("the saved file [%s] cannot be looked at, errno = %d", path.c_str(), errno);
        fd.reset();
        return fd;
    }
    // For example, a 2097152-byte file against ullMax 1048576 is refused: fd is emptied and errno
    // set to EFBIG. A file of exactly ullMax bytes passes.
    if (static_cast<std::uint64_t>(st.st_size) > ullMax) {
        QLOG_ERR("the saved file [%s] has %lld bytes, more than the %" PRIu64
                 " bytes of the flash it goes back to",
                 path.c_str(), static_cast<long long>(st.st_size), ullMax);
        fd.reset();
        errno = EFBIG;
    }
    return fd;
}

} // namespace updt
