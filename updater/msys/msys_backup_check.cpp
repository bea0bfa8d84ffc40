// The raw backups that a write of the single-device flash takes partitions
// from, checked whole before anything is formatted or written, and held from
// their check to their write.
#include <cerrno>
#include <sys/stat.h>
#include <utility>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "flash/fis_name.hpp"
#include "msys/msys_internal.hpp"
#include "qlibc/log.h"

namespace updt::msys {

bool BackupsProven(const FIS_ENTRY *pEntries, const std::vector<int> &rows, const char *szFunc,
                   HeldBackups &held) {
    if (rows.empty())
        return true;
    // The b@ckup the run holds, else the one its name leads to now, opened
    // once: every file below is taken from it.
    held.dir = updt::HeldFlashBackup();
    if (held.dir == nullptr) {
        const std::string path = updt::BackupDir();
        if (path.empty() || !updt::OpenFlashBackup(path, held.opened)) {
            QLOG_AT(LOG_ERR, szFunc, __LINE__,
                    "the backup [%s] cannot be written back: nothing is written, the backup is "
                    "kept",
                    path.c_str());
            return false;
        }
        held.dir = &held.opened;
    }
    const std::string &dir = held.dir->Path();
    const int dirFd = held.dir->Fd();
    const bool blMarked = updt::Marked(*held.dir);
    bool ok = true;
    for (int k : rows) {
        auto name = updt::FisName(pEntries[k]);
        const std::string file = std::string("mtd_") + name.data();
        const std::string path = held.dir->Show(file);
        struct stat st;
        qlibc::unique_fd fd = updt::OpenSavedFile(*held.dir, file, pEntries[k].size, st);
        if (!fd) {
            if (errno == ENOENT)
                QLOG_AT(LOG_ERR, szFunc, __LINE__, "backup image [%s] is missing", path.c_str());
            ok = false;
            continue;
        }
        if (blMarked) {
            const int iCheck = updt::CheckSavedFile(*held.dir, file.c_str(), fd.get());
            if (iCheck == UPDT_BACKUP_FILE_UNLISTED || iCheck == UPDT_BACKUP_FILE_ABSENT)
                QLOG_AT(LOG_ERR, szFunc, __LINE__, "the backup [%s] holds no saved [%s]",
                        dir.c_str(), name.data());
            if (iCheck != UPDT_BACKUP_FILE_SAVED) {
                ok = false; // a damaged file is logged by the check
                continue;
            }
        }
        // What a mark cannot say: a raw backup is the whole partition.
        if (static_cast<unsigned long long>(st.st_size) != pEntries[k].size) {
            QLOG_AT(LOG_ERR, szFunc, __LINE__,
                    "the saved partition [%s] has %lld bytes, its record says %u", path.c_str(),
                    static_cast<long long>(st.st_size), pEntries[k].size);
            ok = false;
            continue;
        }
        held.rows[k] = Source{path, file, std::move(fd), dirFd};
    }
    if (!ok)
        QLOG_AT(LOG_ERR, szFunc, __LINE__,
                "the backup [%s] cannot be written back: nothing is written, the backup is kept",
                dir.c_str());
    else if (!blMarked)
        QLOG_AT(LOG_ERR, szFunc, __LINE__,
                "the backup [%s] carries no mark: its files are taken as they are", dir.c_str());
    return ok;
}

} // namespace updt::msys
