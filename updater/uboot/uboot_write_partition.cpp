// Rewrites the boot loader's partition from an image: erase, write and
// verify, with attempts.
#include <cstddef>
#include <sys/types.h>

#include "qlibc/log.h"
#include "quor/mtd.h"
#include "uboot/uboot.h"

namespace {

constexpr int kAttempts = 3;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;

} // namespace

extern "C" int UpdMTDWithSpecifiedPatchInfo(const PATCH_INFO *pInfo, const char *szDev,
                                            const char *szImage) {
    if (pInfo == nullptr || szDev == nullptr || szImage == nullptr)
        return -1;
    for (int i = 0; i < kAttempts; ++i) {
        const ssize_t attempt = i;
        if (QUORMTDUnlock(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "unlock [%s] fail", szDev);
            continue;
        }
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, __func__, "Try to Erase MTD Partition(%s), [%zd/%d]...",
                    szDev, attempt, kAttempts);
        if (QUORMTDErasePartition(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, __func__, "QUORMTDErasePartition() fail");
            continue;
        }
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, __func__, "Try to Write MTD Partition(%s), [%zd/%d]...",
                    szDev, attempt, kAttempts);
        if (UPDTCopyFile(szImage, szDev, pInfo->ulDataLen, kWriteChunk) != 0)
            continue;
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, __func__,
                    "Try to Verify MTD Partition(%s), [%zd/%d]...", szDev, attempt, kAttempts);
        if (UPDTVerifyFile(szImage, szDev, pInfo->ulDataLen, kVerifyChunk) != 0)
            continue;
        QLOG_NAMED(LOG_ERR, __func__, "Finish updating [%s]", pInfo->szPartName);
        return 0;
    }
    QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, __func__, "Try to Update [%s] %zd counts failed ...", szDev,
                static_cast<ssize_t>(kAttempts));
    return -1;
}
