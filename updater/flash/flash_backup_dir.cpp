// The checks a flash backup passes before anything is saved in it or taken
// from it: the directory is the system's own, and each saved file is a
// regular file of a size that fits where it goes back.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/own_dir.hpp"
#include "flash/flash_internal.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace updt {

bool FlashBackupDirUsable(const std::string &dir) {
    struct stat st {};
    const OwnDirFault fault = CheckOwnDirectory(dir.c_str(), st);
    switch (fault) {
    case OwnDirFault::none:
        return true;
    case OwnDirFault::absent:
    case OwnDirFault::unreadable:
        QLOG_ERR("the flash backup [%s] is refused: %s, errno = %d", dir.c_str(),
                 OwnDirFaultText(fault), errno);
        break;
    case OwnDirFault::foreign_owner:
        QLOG_ERR("the flash backup [%s] is refused: %s (uid %u)", dir.c_str(),
                 OwnDirFaultText(fault), static_cast<unsigned>(st.st_uid));
        break;
    case OwnDirFault::others_may_write:
        QLOG_ERR("the flash backup [%s] is refused: %s (mode %04o)", dir.c_str(),
                 OwnDirFaultText(fault), static_cast<unsigned>(st.st_mode & 07777));
        break;
    case OwnDirFault::link:
    case OwnDirFault::not_directory:
        QLOG_ERR("the flash backup [%s] is refused: %s", dir.c_str(), OwnDirFaultText(fault));
        break;
    }
    return false;
}

qlibc::unique_fd OpenSavedFile(const std::string &path, std::uint64_t ullMax, struct stat &st) {
    qlibc::unique_fd fd = qlibc::open_regular(path.c_str());
    if (!fd) {
        const int e = errno;
        if (e == ELOOP || e == EINVAL)
            QLOG_ERR("the saved file [%s] is not a regular file", path.c_str());
        else
            QLOG_ERR("the saved file [%s] cannot be opened, errno = %d", path.c_str(), e);
        errno = e;
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0) {
        QLOG_ERR("the saved file [%s] cannot be looked at, errno = %d", path.c_str(), errno);
        fd.reset();
        return fd;
    }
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
