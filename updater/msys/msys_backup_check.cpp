// The raw backups that a write of the single-device flash takes partitions
// from, checked whole before anything is formatted or written.
#include <sys/stat.h>

#include "common/backup_mark.h"
#include "common/update_dir.hpp"
#include "flash/fis_name.hpp"
#include "msys/msys_internal.hpp"
#include "qlibc/log.h"

namespace updt::msys {

bool BackupsProven(const FIS_ENTRY *pEntries, const std::vector<int> &rows, const char *szFunc) {
    if (rows.empty())
        return true;
    const std::string dir = updt::BackupDir();
    const bool blMarked = !dir.empty() && UPDTBackupMarked(dir.c_str());
    bool ok = true;
    for (int k : rows) {
        auto name = updt::FisName(pEntries[k]);
        const std::string file = std::string("mtd_") + name.data();
        const std::string path = updt::BackupPath(file);
        if (blMarked) {
            const int iCheck = UPDTCheckBackupFile(dir.c_str(), file.c_str());
            if (iCheck == UPDT_BACKUP_FILE_UNLISTED || iCheck == UPDT_BACKUP_FILE_ABSENT)
                QLOG_AT(LOG_ERR, szFunc, __LINE__, "the backup [%s] holds no saved [%s]",
                        dir.c_str(), name.data());
            if (iCheck != UPDT_BACKUP_FILE_SAVED) {
                ok = false; // a damaged file is logged by the check
                continue;
            }
        }
        // What a mark cannot say: a raw backup is the whole partition.
        struct stat st;
        if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            QLOG_AT(LOG_ERR, szFunc, __LINE__, "backup image [%s] is missing", path.c_str());
            ok = false;
        } else if (static_cast<unsigned long long>(st.st_size) != pEntries[k].size) {
            QLOG_AT(LOG_ERR, szFunc, __LINE__,
                    "the saved partition [%s] has %lld bytes, its record says %u", path.c_str(),
                    static_cast<long long>(st.st_size), pEntries[k].size);
            ok = false;
        }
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
