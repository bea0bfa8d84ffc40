// The saved copy of the boot loader in <volume>/quorb@ckup: the directory it
// is taken from, whether it is one a run may write back, and the writing
// back itself, all through the directory and the file held open.
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "uboot/uboot.h"
#include "uboot/uboot_internal.hpp"

namespace updt {

namespace {

// Whether read(p, n) (read(2) or pread(2) from the start) gives nothing but
// 0xFF, or cannot be read at all.
template <class Read> bool AllErasedFrom(Read &&read) {
    std::vector<unsigned char> buf(65536);
    for (;;) {
        ssize_t n = qlibc::read_full_from(read, buf.data(), buf.size());
        if (n < 0)
            return true;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[static_cast<std::size_t>(i)] != 0xFF)
                return false;
        if (static_cast<std::size_t>(n) < buf.size())
            return true;
    }
}

} // namespace

bool AllErased(const char *szPath) {
    qlibc::unique_fd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return true;
    return AllErasedFrom([&](void *p, std::size_t n) { return ::read(fd.get(), p, n); });
}

bool AllErasedFile(int fd) {
    off_t pos = 0;
    return AllErasedFrom([&](void *p, std::size_t n) {
        const ssize_t got = ::pread(fd, p, n, pos);
        if (got > 0)
            pos += got;
        return got;
    });
}

const HeldDir &BootLoaderBackup() {
    return UseHeldBootBackup();
}

qlibc::unique_fd CheckedBootLoaderCopy(const HeldDir &dir) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    const std::string saved = dir.Show(szName);
    // Opened once: the file checked here is the one written back and
    // compared, whatever is put under its name meanwhile.
    qlibc::unique_fd fd = dir ? dir.OpenFile(szName) : qlibc::unique_fd();
    switch (fd ? CheckSavedFile(dir, szName, fd.get()) : UPDT_BACKUP_FILE_ABSENT) {
    case UPDT_BACKUP_FILE_SAVED:
        break;
    case UPDT_BACKUP_FILE_BAD:
        return {};
    default:
        QLOG_ERR("the saved boot loader [%s] is missing", saved.c_str());
        return {};
    }
    if (AllErasedFile(fd.get())) {
        QLOG_ERR("the saved boot loader [%s] is erased flash: it is no boot loader", saved.c_str());
        return {};
    }
    return fd;
}

bool WriteBackSaved(PATCH_INFO row, const char *szDev, const HeldDir &dir, int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > UINT32_MAX)
        return false;
    row.ulDataLen = static_cast<uint32_t>(st.st_size);
    const std::string saved = dir.Show(row.szFileName);
    return UpdMTDFromHeldFile(&row, szDev, fd, saved.c_str()) == 0;
}

} // namespace updt
