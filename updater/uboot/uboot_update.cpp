// Rewrites the boot loader partition on boot-device systems, keeping the old one to put back.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/progress.h"
#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "common/updater.h"
#include "uboot/uboot.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/boot.h"
#include "quor/mtd.h"
#include "shell/shell.h"

namespace {

constexpr int kAttempts = 3;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;
constexpr size_t kDdCmdSize = 256;
constexpr size_t kPathSize = 4096;
constexpr const char kCmdlineTest[] = "cat /proc/cmdline | grep " UPDT_UBOOT_SKIP_WORD;

// Whether the kernel command line asks to leave the boot loader alone.
bool SkipRequested() {
    qlibc::unique_popen p(::popen(kCmdlineTest, "r"));
    if (!p) {
        QLOG_TEXT(LOG_ERR, "Cannot execute %s", kCmdlineTest);
        return false;
    }
    char line[4096];
    for (int i = 0; i < 3; ++i) {
        if (std::fgets(line, sizeof line, p.get()) != nullptr && line[0] != '\0') {
            p.close();
            QLOG_ERR("%s Flag found, skipping uboot update\n", UPDT_UBOOT_SKIP_WORD);
            return true;
        }
        ::sleep(1);
    }
    return false;
}

// `/bin/dd if=<from> of=<to>` with both paths quoted; false when it does not
// fit its 256 bytes.
bool DdCommand(char (&cmd)[kDdCmdSize], const char *szFrom, const char *szTo) {
    std::string from = updt::Word(szFrom), to = updt::Word(szTo);
    return !from.empty() && !to.empty() &&
           qlibc::format_to(cmd, sizeof cmd, "/bin/dd if=%s of=%s", from.c_str(), to.c_str());
}

// Whether the file or device holds nothing but 0xFF (erased flash), or
// cannot be read at all.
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

// Writes the saved copy of the boot loader back to szDev the way a new image
// goes in (erase, write, verify, with attempts), its whole length, once the
// copy has been checked against its mark.
bool WriteBackSaved(PATCH_INFO row, const char *szDev, const char *szSaved) {
    char dir[kPathSize];
    struct stat st;
    if (!updt::BootBackupPath(dir, sizeof dir) || UPDTCheckBootLoaderCopy(dir) != 0 ||
        ::stat(szSaved, &st) != 0 || st.st_size <= 0 || st.st_size > UINT32_MAX)
        return false;
    row.ulDataLen = static_cast<uint32_t>(st.st_size);
    return UpdMTDWithSpecifiedPatchInfo(&row, szDev, szSaved) == 0;
}

} // namespace

namespace updt {

int FillupPatchInfoFromTable(const char *szTable, PATCH_INFO *pInfo, char *szDev, size_t cbDev) {
    if (pInfo == nullptr || pInfo->szPartName == nullptr || szDev == nullptr)
        return -1;
    qlibc::unique_file table(std::fopen(szTable, "re"));
    char device[16] = "";
    bool found = false;
    if (table) {
        char line[256];
        std::fgets(line, sizeof line, table.get()); // header
        // One entry per line: device, size, erase size, "name".
        while (!found && std::fgets(line, sizeof line, table.get()) != nullptr) {
            char name[32];
            unsigned size = 0, erase = 0;
            if (std::sscanf(line, "%15s %8x %8x %31s", device, &size, &erase, name) != 4)
                continue;
            device[std::strlen(device) - 1] = '\0'; // the colon
            size_t len = std::strlen(name);
            if (len < 2)
                continue;
            name[len - 1] = '\0'; // the quotes
            found = std::strncmp(name + 1, pInfo->szPartName, 32) == 0;
        }
    }
    if (!found || !qlibc::format_to(szDev, cbDev, "/dev/%s", device)) {
        QLOG_ERR("%s(%d): %s not found in system MTD devices.", "FillupPatchInfoWithSpecifiedMTD",
                 __LINE__, pInfo->szPartName);
        return -1;
    }
    pInfo->fNeedUpdate = 1;
    return 0;
}

} // namespace updt

extern "C" int FillupPatchInfoWithSpecifiedMTD(PATCH_INFO *pInfo, char *szDev, size_t cbDev) {
    return updt::FillupPatchInfoFromTable("/proc/mtd", pInfo, szDev, cbDev);
}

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

extern "C" int UPDTCheckBootLoaderCopy(const char *szDir) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    char saved[kPathSize];
    if (szDir == nullptr || !qlibc::format_to(saved, sizeof saved, "%s/%s", szDir, szName))
        return -1;
    switch (UPDTCheckBackupFile(szDir, szName)) {
    case UPDT_BACKUP_FILE_SAVED:
        break;
    case UPDT_BACKUP_FILE_BAD:
        return -1;
    default:
        QLOG_ERR("the saved boot loader [%s] is missing", saved);
        return -1;
    }
    if (AllErased(saved)) {
        QLOG_ERR("the saved boot loader [%s] is erased flash: it is no boot loader", saved);
        return -1;
    }
    return 0;
}

extern "C" int UPDTRecoverUnfinishedBootLoader(void) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    char dir[kPathSize], saved[kPathSize];
    if (!updt::BootBackupPath(dir, sizeof dir) ||
        !updt::BootBackupPath(saved, sizeof saved, szName))
        return -1;
    if (!UPDTBackupMarkLists(dir, szName)) {
        // A copy that no mark names belongs to a step that ended (cut off
        // between letting it go and removing it): nothing restores from it.
        struct stat st;
        if (::lstat(saved, &st) == 0 && ::unlink(saved) == 0)
            QLOG_ERR("removed [%s], left by a run that had ended its boot loader step", saved);
        return 0;
    }
    // An earlier run was cut off between saving the boot loader and ending:
    // the flash may hold nothing whole. The saved copy goes back first, and
    // is never replaced before that has verified.
    QLOG_ERR("found the saved boot loader of an unfinished update in [%s]: restoring it", dir);
    PATCH_INFO back = gUBootPatchInfo[0];
    char dev[32];
    if (FillupPatchInfoWithSpecifiedMTD(&back, dev, sizeof dev) != 0 ||
        !WriteBackSaved(back, dev, saved)) {
        QLOG_ERR("fail to restore the boot loader of an unfinished update; the saved copy [%s] "
                 "is kept",
                 saved);
        return -1;
    }
    QLOG_ERR("the boot loader is restored from [%s] and verified", saved);
    // The mark goes first: a saved copy without it is only a stray file.
    if (UPDTRemoveFromBackupMark(dir, szName) != 0)
        return -1;
    ::unlink(saved);
    return 0;
}

extern "C" int UpdateUBootWithQuorbootPresent(void) {
    int result = 0;
    char saved[kPathSize] = "";
    char dir[kPathSize] = "";
    char dev[32] = "";
    bool keepSaved = false;
    auto finish = [&] {
        // Whatever this step did or skipped, it never ends well with no
        // boot loader on the flash.
        if (result == 0 && dev[0] != '\0' && AllErased(dev)) {
            QLOG_ERR("the boot loader partition %s is erased", dev);
            QLOG_ERR("failed to Update Uboot in MTD");
            result = UPDT_ERR_BOOT_PARTITION;
            keepSaved = true;
        }
        if (saved[0] != '\0' && !keepSaved) {
            // The mark goes first: a saved copy without it is only a stray
            // file, a mark without its copy would stop every later run.
            if (UPDTRemoveFromBackupMark(dir, gUBootPatchInfo[0].szFileName) != 0)
                QLOG_ERR("fail to clear the mark of [%s]", dir);
            else
                ::unlink(saved);
        }
        UPDTSetProgress(UPDT_STAGE_PATCH, 100);
        return result;
    };
    auto failed = [&] {
        result = UPDT_ERR_BOOT_PARTITION;
        QLOG_ERR("failed to Update Uboot in MTD");
        return finish();
    };

    UPDTSetProgress(UPDT_STAGE_PATCH, 70);
    QUORBootUmount();
    UPDTSetProgress(UPDT_STAGE_PATCH, 80);
    PATCH_INFO row = gUBootPatchInfo[0];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return failed();
    if (SkipRequested())
        return finish();

    struct stat st;
    if (::stat(row.szFileName, &st) != 0) {
        QLOG_FILE_FN(LOG_ERR, "file [%s] not included in the patch package, skipping uboot update",
                     row.szFileName);
        return finish();
    }
    row.ulDataLen = static_cast<uint32_t>(st.st_size);
    const int iChanged = UPDTIsUBootChanged(&row.szFileName, &row.ulDataLen);
    if (iChanged < 0) {
        // A comparison that could not be made is a failure of this step,
        // never "unchanged".
        QLOG_FN(LOG_ERR, "fail to compare %s with the flash", row.szFileName);
        result = UPDT_ERR_BOOT_PARTITION;
        QLOG_ERR("failed to Update Uboot in MTD");
        return finish();
    }
    if (iChanged == 0) {
        QLOG_TEXT(LOG_ERR, "Skipping %s due to the checksum matches", row.szFileName);
        return finish();
    }
    if (FillupPatchInfoWithSpecifiedMTD(&row, dev, sizeof dev) != 0) {
        dev[0] = '\0';
        QLOG_FN(LOG_ERR, "Filling up the Patch info failed, skipping uBoot update.");
        return finish();
    }

    char cmd[kDdCmdSize];
    // Erased flash is no old boot loader: it is not saved as one, and a
    // failed write then has nothing to go back to.
    const bool blErased = AllErased(dev);
    if (blErased)
        QLOG_ERR("%s holds no boot loader (erased flash): there is nothing to save", dev);
    if (!gblGroupUpdate && !blErased) {
        if (!updt::BootBackupPath(saved, sizeof saved, row.szFileName)) {
            saved[0] = '\0';
            QLOG_FN(LOG_ERR, "Backup Target MTD failed.");
            return failed();
        }
        // The copy of an unfinished update is put back at the start of the
        // branch; one still marked here is never overwritten.
        if (UPDTBackupMarkLists(dir, row.szFileName)) {
            QLOG_ERR("keep [%s]: it holds the backup of an unfinished update", saved);
            keepSaved = true;
            return failed();
        }
        // The mark, written and synced with the copy before the erase, tells
        // a run after a power cut that the copy is the old boot loader.
        if (!updt::BootBackupDirUsable(false) || !DdCommand(cmd, dev, saved) ||
            UPDTExecute(cmd) != 0 || UPDTAddToBackupMark(dir, row.szFileName) != 0) {
            QLOG_FN(LOG_ERR, "Backup Target MTD failed.");
            return failed();
        }
    }

    char image[kPathSize];
    if (qlibc::format_to(image, sizeof image, "%s/%s", gszUpdaterDir, row.szFileName) &&
        UpdMTDWithSpecifiedPatchInfo(&row, dev, image) == 0)
        return finish();

    QLOG_FN(LOG_ERR, "fail to patch new binaries, rolling back!!");
    if (saved[0] == '\0')
        return failed();
    // The saved copy goes back the way a new image goes in (erase, write,
    // verify), so that a partly written boot loader is never taken for a
    // restored one.
    if (WriteBackSaved(row, dev, saved))
        return finish();
    QLOG_FN(LOG_ERR, "fail to roll back uboot");
    keepSaved = true;
    return failed();
}
