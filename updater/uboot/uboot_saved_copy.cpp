// The saved copy of the boot loader in <volume>/quorb@ckup: whether it is one
// a run may write back, and the writing back itself.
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

bool AllErased(const char *szPath) {
    qlibc::unique_fd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return true;
    std::vector<unsigned char> buf(65536);
    for (;;) {
        ssize_t n = qlibc::read_full(fd.get(), buf.data(), buf.size());
        if (n < 0)
            return true;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[static_cast<std::size_t>(i)] != 0xFF)
                return false;
        if (static_cast<std::size_t>(n) < buf.size())
            return true;
    }
}

bool WriteBackSaved(PATCH_INFO row, const char *szDev, const char *szSaved) {
    char dir[kBootLoaderPathSize];
    struct stat st;
    if (!updt::BootBackupPath(dir, sizeof dir) || UPDTCheckBootLoaderCopy(dir) != 0 ||
        ::stat(szSaved, &st) != 0 || st.st_size <= 0 || st.st_size > UINT32_MAX)
        return false;
    row.ulDataLen = static_cast<uint32_t>(st.st_size);
    return UpdMTDWithSpecifiedPatchInfo(&row, szDev, szSaved) == 0;
}

} // namespace updt

extern "C" int UPDTCheckBootLoaderCopy(const char *szDir) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    char saved[updt::kBootLoaderPathSize];
    if (szDir == nullptr || !qlibc::format_to(saved, sizeof saved, "%s/%s", szDir, szName))
        return -1;
    switch (updt::CheckSavedFile(updt::HeldDir::Look(szDir), szName)) {
    case UPDT_BACKUP_FILE_SAVED:
        break;
    case UPDT_BACKUP_FILE_BAD:
        return -1;
    default:
        QLOG_ERR("the saved boot loader [%s] is missing", saved);
        return -1;
    }
    if (updt::AllErased(saved)) {
        QLOG_ERR("the saved boot loader [%s] is erased flash: it is no boot loader", saved);
        return -1;
    }
    return 0;
}
