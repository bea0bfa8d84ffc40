// Rewrites the boot loader's partition from an image: erase, write and
// verify, with attempts.
#include <cstddef>
#include <sys/types.h>

#include "flash/flash_copy.hpp"
#include "qlibc/log.h"
#include "quor/mtd.h"
#include "uboot/uboot.h"
#include "uboot/uboot_internal.hpp"

namespace {

// Each attempt unlocks, erases, writes and verifies the partition in that order; a failure at any
// stage moves on to the next attempt, and after the third the rewrite returns -1.
constexpr int kAttempts = 3;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;
// Both ways of writing are logged as the one function.
constexpr const char kFunc[] = "UpdMTDWithSpecifiedPatchInfo";

// The attempts of one rewrite; copy(szDev) writes the image into the erased
// partition and verify(szDev) compares it, each 0 or -1.
template <class Copy, class Verify>
int Update(const PATCH_INFO *pInfo, const char *szDev, Copy copy, Verify verify) {
    for (int i = 0; i < kAttempts; ++i) {
        // Held as ssize_t to match %zd in the logs, so the attempts are shown counted from zero:
        // [0/3], [1/3], [2/3].
        const ssize_t attempt = i;
        if (QUORMTDUnlock(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, kFunc, "unlock [%s] fail", szDev);
            continue;
        }
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, kFunc, "Try to Erase MTD Partition(%s), [%zd/%d]...",
                    szDev, attempt, kAttempts);
        if (QUORMTDErasePartition(szDev) != 0) {
            QLOG_NAMED(LOG_ERR, kFunc, "QUORMTDErasePartition() fail");
            continue;
        }
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, kFunc, "Try to Write MTD Partition(%s), [%zd/%d]...",
                    szDev, attempt, kAttempts);
        // A failed or partial write is retried from the unlock and erase, so the next write always
        // starts on an erased partition.
        if (copy(szDev) != 0)
            continue;
        QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, kFunc, "Try to Verify MTD Partition(%s), [%zd/%d]...",
                    szDev, attempt, kAttempts);
        // A mismatch found by verification also goes back to the erase rather than rewriting over
        // what is there.
        if (verify(szDev) != 0)
            continue;
        QLOG_NAMED(LOG_ERR, kFunc, "Finish updating [%s]", pInfo->szPartName);
        return 0;
    }
    QLOG_SRC_FN(LOG_ERR, __FILE_NAME__, kFunc, "Try to Update [%s] %zd counts failed ...", szDev,
                static_cast<ssize_t>(kAttempts));
    return -1;
}

} // namespace

extern "C" int UpdMTDWithSpecifiedPatchInfo(const PATCH_INFO *pInfo, const char *szDev,
                                            const char *szImage) {
    // Any null argument fails before the partition is unlocked or erased, leaving the flash
    // untouched.
    if (pInfo == nullptr || szDev == nullptr || szImage == nullptr)
        return -1;
    return Update(
        pInfo, szDev,
        [&](const char *szTo) {
            // Only ulDataLen bytes of the image are written and then compared, so the caller must
            // have set it to the image's length.
            return UPDTCopyFile(szImage, szTo, pInfo->ulDataLen, kWriteChunk);
        },
        [&](const char *szTo) {
            return UPDTVerifyFile(szImage, szTo, pInfo->ulDataLen, kVerifyChunk);
        });
}

// Runs the same attempts, but reads from the descriptor the caller holds open, so every attempt
// writes and compares that same file; szShown is passed along with it.
int updt::UpdMTDFromHeldFile(const PATCH_INFO *pInfo, const char *szDev, int fd,
                             const char *szShown) {
    if (pInfo == nullptr || szDev == nullptr || fd < 0 || szShown == nullptr)
        return -1;
    return Update(
        pInfo, szDev,
        [&](const char *szTo) {
            return CopyFromFile(fd, szShown, szTo, pInfo->ulDataLen, kWriteChunk, true);
        },
        [&](const char *szTo) {
            return VerifyFromFile(fd, szShown, szTo, pInfo->ulDataLen, kVerifyChunk, true);
        });
}
