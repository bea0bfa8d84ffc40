// Puts the saved flash partitions and their directory records back after a failed rewrite.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "shell/shell.h"

namespace {

bool Readable(const std::string &path) {
    struct stat st;
    qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" int UPDTRollBack(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0) {
        QLOG_FN(LOG_ERR, "parameter error ");
        return -1;
    }
    const std::string dir = updt::BackupDir();
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO &row = gPatchInfo[i];
        if (row.fNeedUpdate == 0) {
            QLOG_NAMED(LOG_ERR, __func__, "skip recoverying [%s]", row.szPartName);
            continue;
        }
        int idx = GetIdxByName(row.szPartName, pEntries, nEntries);
        if (idx < 0) {
            QLOG_FN(LOG_ERR, "get idx of partition %d [%s] fail", i, row.szPartName);
            return -1;
        }
        const FIS_ENTRY &rec = pEntries[idx];
        const char *szDev = SzUPDTGetDeviceByName(row.szPartName);
        if (szDev == nullptr) {
            QLOG_FN(LOG_ERR, "fail to get device path");
            return -1;
        }
        // The saved image is checked before the partition is erased: without
        // it the partition keeps what it holds rather than being left blank.
        auto name = updt::FisName(rec);
        std::string image = dir + "/mtd_" + name.data(), qimage, qdev;
        char szCmd[256];
        if (dir.empty() || !updt::ShellWord(image.c_str(), qimage) ||
            !updt::ShellWord(szDev, qdev) ||
            !qlibc::format_to(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=131072", qimage.c_str(),
                              qdev.c_str())) {
            QLOG_FN(LOG_ERR, "command for [%s] does not fit", name.data());
            return -1;
        }
        if (!Readable(image)) {
            QLOG_FN(LOG_ERR, "backup image [%s] is missing", image.c_str());
            return -1;
        }
        if (QUORMTDModifyPartitionSize(szDev, rec.flash_base, rec.size) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "QUORMTDModifyPartitionSize() fail");
            return -1;
        }
        if (QUORMTDUnlock(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "unlock [%s] fail", szDev);
            return -1;
        }
        QLOG_SRC_FN(LOG_ERR, "updater", __func__, "QUORMTDErasePartition(%s)...", szDev);
        if (QUORMTDErasePartition(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "QUORMTDErasePartition() fail");
            return -1;
        }
        QLOG_FN(LOG_ERR, "command=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        if (updt::SetFisEntry(name.data(), rec.flash_base, rec.size, rec.data_length, __func__) < 0)
            return -1;
    }
    return 0;
}
