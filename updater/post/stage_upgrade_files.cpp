// Staging of the system archive, the packages, the index database and the
// disk-pack image on the target volume, with the checksum file of the staged
// archive.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "post/post_action.h"
#include "common/progress.h"
#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor/checksum.h"
#include "shell/shell.h"
#include "common/updater.h"

namespace {

constexpr const char kArchive[] = "hda1.tgz";
constexpr const char kStagedTar[] = "QuorUpgrade.tar";
constexpr const char kStagedTarGz[] = "QuorUpgrade.tar.gz";
constexpr const char kStagedPackages[] = "QuorUpgradePackages";
constexpr int kProgressAfterArchive = 70;
constexpr double kDecompressShare = 0.7;

bool PathOf(char *szOut, size_t cbOut, const char *szDir, const char *szName) {
    return qlibc::format_to(szOut, cbOut, "%s/%s", szDir, szName);
}

// "/bin/mv -fT -- <src> <dst>" with both paths quoted; false when a command
// line cannot be formed (nothing is run then). With -T the destination is
// never taken for a directory to move into: a link put under its name after
// the run cleared it is replaced, not followed, and a directory there makes
// the move fail.
bool MoveCommand(const char *szSrc, const char *szDst, char *szCmd, size_t cbCmd) {
    std::string src, dst;
    return updt::ShellWord(szSrc, src) && updt::ShellWord(szDst, dst) &&
           qlibc::format_to(szCmd, cbCmd, "/bin/mv -fT -- %s %s", src.c_str(), dst.c_str());
}

// Removes a file, link or tree at the path when there is one (never
// following a link, never crossing a mount point); false when it stays.
bool RemoveIfPresent(const char *szPath) {
    if (!qlibc::clear_name(szPath)) {
        QLOG_ERR("remove %s fail [%m]", szPath);
        return false;
    }
    return true;
}

// Removes what stands at the path unless it is a regular file, which the
// new file replaces by rename.
bool RemoveIfNotRegular(const char *szPath) {
    return !qlibc::entry_exists(szPath) || qlibc::is_regular_entry(szPath) ||
           RemoveIfPresent(szPath);
}

// The progress of the decompression: 0.7 times the percentage of the
// extract size that the output has reached, never below 0 nor above 100.
int DecompressProgress(int64_t llOutputBytes, int64_t llExtractKiB) {
    if (llExtractKiB <= 0 || llOutputBytes <= 0)
        return 0;
    int64_t llPercent = (llOutputBytes / 1024) * 100 / llExtractKiB;
    if (llPercent > 1000)
        llPercent = 1000;
    int iValue = static_cast<int>(kDecompressShare * static_cast<double>(llPercent));
    return iValue > 100 ? 100 : iValue;
}

enum class Choice { kDecompress, kMove };

Choice ChooseDecompressOrMove(const PATCH_VERSION_INFO &patch, int blForceExtract) {
    if (blForceExtract == 1)
        return Choice::kDecompress;
    // A sum that does not fit is more than any volume holds: the archive is
    // moved (the analysis refuses such sizes before any staging).
    int64_t llTotal = 0;
    if (__builtin_add_overflow(patch.llExtractSize, patch.llPackageExtractSize, &llTotal) ||
        __builtin_add_overflow(llTotal, patch.llIndexdbExtractSize, &llTotal) ||
        __builtin_add_overflow(llTotal, patch.llQuorhdpackImgExtractSize, &llTotal) ||
        llTotal > INT64_MAX - UPDT_EXTRACT_MARGIN_KIB) {
        QLOG_ERR("extract sizes too large to sum");
        return Choice::kMove;
    }
    if (llTotal <= 0) {
        QLOG_ERR("Bad parameters %lld", static_cast<long long>(llTotal));
        return Choice::kMove;
    }
    struct statfs st {};
    if (::statfs(gszVolume, &st) != 0) {
        QLOG_ERR("Failed to statfs %s [%m]", gszVolume);
        return Choice::kMove;
    }
    uint64_t ullFree =
        static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize) / 1024;
    if (ullFree > static_cast<uint64_t>(llTotal + UPDT_EXTRACT_MARGIN_KIB - 1))
        return Choice::kDecompress;
    QLOG_ERR("Require %llu KB > free space %llu KB",
             static_cast<unsigned long long>(llTotal + UPDT_EXTRACT_MARGIN_KIB),
             static_cast<unsigned long long>(ullFree));
    return Choice::kMove;
}

// Decompresses the archive into szTarget in a child while the progress
// follows the size of the output. 0 or -1.
int Decompress(const char *szSource, const char *szTarget, int64_t llExtractKiB) {
    QLOG_ERR("Decompress %s to %s", kArchive, kStagedTar);
    std::string src, dst;
    char szCmd[4096];
    if (!updt::ShellWord(szSource, src) || !updt::ShellWord(szTarget, dst) ||
        !qlibc::format_to(szCmd, sizeof szCmd, "/usr/bin/xz -c -d -- %s", src.c_str())) {
        QLOG_ERR("command line for %s does not fit", szSource);
        return -1;
    }
    // The decompression as one command line, its output redirected: what
    // the log names when either part of it fails.
    const std::string shown = std::string(szCmd) + " > " + dst;
    // SIGCHLD stays blocked while the child runs, so that the wait between
    // two looks ends as soon as the child does.
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &saved);
    qlibc::scope_exit restoreMask([&] { ::sigprocmask(SIG_SETMASK, &saved, nullptr); });
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        QLOG_ERR("QLIBCProcFork fail" QLIBC_ERRFMT, QLIBC_ERRARGS);
        return -1;
    }
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
        // The output is made here, new, never through whatever someone put
        // under the name after it was cleared: a link is not followed and a
        // FIFO is not opened (both fail the staging instead).
        int fd = ::open(szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const bool blOpened = fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0;
        if (fd >= 0)
            ::close(fd);
        if (!blOpened || UPDTExecute(szCmd) != 0) {
            QLOG_ERR("UPDTExecute(%s) fail.", shown.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }

    int64_t llSize = 0;
    for (;;) {
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
        if (w < 0) {
            if (errno == EINTR)
                continue;
            QLOG_ERR("waitpid %d fail [%m]", static_cast<int>(pid));
            return -1;
        }
        struct stat st {};
        if (::stat(szTarget, &st) == 0)
            llSize = st.st_size;
        else if (errno != ENOENT)
            QLOG_ERR("failed to stat %s, err=%m", szTarget);
        UPDTSetProgress(UPDT_STAGE_POST, DecompressProgress(llSize, llExtractKiB));
        const struct timespec poll = {1, 0};
        ::sigtimedwait(&chld, nullptr, &poll);
    }
}

// Whether the cksum line is "<crc> <size> <name>" for the base name.
bool CksumLineNames(const char *szLine, const char *szBase) {
    char szCopy[256];
    if (!qlibc::format_to(szCopy, sizeof szCopy, "%s", szLine))
        return false;
    char *pCursor = szCopy;
    const char *rgField[4] = {};
    int n = 0;
    for (char *pTok; n < 4 && (pTok = QLIBCStrSep(&pCursor, " \t")) != nullptr;)
        rgField[n++] = pTok;
    if (n != 3)
        return false;
    char *pEnd = nullptr;
    std::strtoul(rgField[0], &pEnd, 10);
    if (*rgField[0] == '\0' || *pEnd != '\0')
        return false;
    std::strtol(rgField[1], &pEnd, 10);
    if (*rgField[1] == '\0' || *pEnd != '\0')
        return false;
    return std::strcmp(rgField[2], szBase) == 0;
}

// Writes the text as the file szPath: under a private name made new beside
// it, synced, then renamed over the name, so that whatever stood there (a
// link, a FIFO) is replaced and never written through. 0 or -1, logged.
int WriteChecksumFile(const char *szPath, const char *szText) {
    // A directory under the name would refuse the rename: it goes first, as
    // under the staged archive's names.
    if (!RemoveIfNotRegular(szPath)) {
        QLOG_ERR("Failed to open file %s", szPath);
        return -1;
    }
    // The permissions a file made the usual way would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    qlibc::replace_options options;
    options.mode = 0666 & ~mask;
    const size_t cbText = std::strlen(szText);
    const qlibc::replace_step step = qlibc::replace_file(
        szPath, [&](int fd) { return qlibc::write_all(fd, szText, cbText); },
        qlibc::replace_set_mode | qlibc::replace_sync_file, options);
    switch (step) {
    case qlibc::replace_step::done:
        return 0;
    case qlibc::replace_step::create:
    case qlibc::replace_step::rename:
        QLOG_ERR("Failed to open file %s", szPath);
        return -1;
    default:
        QLOG_ERR("writing unequal bytes to file");
        return -1;
    }
}

// Writes the checksum file beside the staged archive. The working directory
// is the archive's directory while it runs, and is restored on success.
int WriteChecksumSteps(const char *szArchive) {
    qlibc::unique_malloc<char> cwd(::getcwd(nullptr, 0));
    if (!cwd) {
        QLOG_ERR("Failed to getcwd [%m]");
        return -1;
    }
    const char *szCwd = cwd.get();

    // The archive's path is the volume's and a name of its own.
    char szDir[256], szBase[256];
    const char *szSlash = std::strrchr(szArchive, '/');
    if (!qlibc::format_to(szDir, sizeof szDir, "%s", qlibc::parent_dir(szArchive).c_str()) ||
        !qlibc::format_to(szBase, sizeof szBase, "%s",
                          szSlash != nullptr ? szSlash + 1 : szArchive)) {
        QLOG_ERR("path too long: %s", szArchive);
        return -1;
    }
    if (::chdir(szDir) != 0) {
        QLOG_ERR("Failed to chdir [%m]");
        return -1;
    }
    // The archive is held from here on: cksum reads it by name, so the name
    // must still lead to the file held once cksum is done, and the sample is
    // taken through the descriptor. A link is not followed and a FIFO is not
    // waited on.
    qlibc::unique_fd fdArchive = qlibc::open_regular(szArchive);
    if (!fdArchive) {
        if (errno == ENOENT)
            QLOG_ERR("%s not exists!", szArchive);
        else
            QLOG_ERR("%s is no regular file to sum [%m]", szArchive);
        return -1;
    }

    qlibc::unique_proc_pipe fpCksum(
        QLIBCProcPopen(QUOR_CKSUM_PROGRAM, "r", "-o", "3", szBase, nullptr));
    if (!fpCksum) {
        QLOG_ERR("cksum popen failed!");
        return -1;
    }
    char szLine[256] = {};
    char szRead[256];
    while (QLIBCProcFgets(szRead, sizeof szRead, fpCksum.get()) != nullptr) {
        szRead[std::strcspn(szRead, "\n")] = '\0';
        std::snprintf(szLine, sizeof szLine, "%s", szRead);
    }
    int status = fpCksum.close();
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        QLOG_ERR("%s failed on %s, status %d", QUOR_CKSUM_PROGRAM, szArchive, status);
        return -1;
    }
    if (!CksumLineNames(szLine, szBase)) {
        QLOG_ERR("no checksum line for %s: [%s]", szBase, szLine);
        return -1;
    }

    if (!qlibc::still_named(szArchive, fdArchive.get())) {
        QLOG_ERR("%s is no longer the staged archive [%m]: its checksum is not written", szArchive);
        return -1;
    }

    int nOffset = -1, nSum = 0, nSize = 0;
    if (QUORFileSampleSumGetFd(fdArchive.get(), &nOffset, &nSum, &nSize) != 0) {
        QLOG_ERR("Failed to calculate checksum of %s", szArchive);
        return -1;
    }

    char szChecksumPath[256];
    char szOut[256];
    if (!qlibc::format_to(szChecksumPath, sizeof szChecksumPath, "%s/%s", szDir,
                          QUOR_CHECKSUM_FILE) ||
        !qlibc::format_to(szOut, sizeof szOut, "%s %ld %ld\n", szLine,
                          static_cast<long>(nOffset) + nSize, static_cast<long>(nSum))) {
        QLOG_ERR("Failed to open file %s", szChecksumPath);
        return -1;
    }
    if (WriteChecksumFile(szChecksumPath, szOut) != 0)
        return -1;
    if (::chdir(szCwd) != 0) {
        QLOG_ERR("Failed to chdir back to %s [%m]", szCwd);
        return -1;
    }
    QLOG_ERR("checksum of %s is written", szArchive);
    return 0;
}

int WriteChecksum(const char *szArchive) {
    if (WriteChecksumSteps(szArchive) != 0) {
        QLOG_ERR("Failed to write checksum of %s under %s", szArchive, gszVolume);
        return -1;
    }
    return 0;
}

// Stages the system archive; 0 or -1.
int StageArchive(const PATCH_VERSION_INFO &patch, int blForceExtract, const char *szSource) {
    char szTar[4096], szTarGz[4096];
    if (!PathOf(szTar, sizeof szTar, gszVolume, kStagedTar) ||
        !PathOf(szTarGz, sizeof szTarGz, gszVolume, kStagedTarGz))
        return -1;

    const Choice choice = ChooseDecompressOrMove(patch, blForceExtract);
    // Both staged names are cleared first, whatever stands there: a directory
    // under either name would take the archive in (mv) or refuse it (xz),
    // and an archive that an earlier run staged in the other form goes.
    if (!RemoveIfPresent(szTar) || !RemoveIfPresent(szTarGz))
        return -1;
    const char *szStaged;
    if (choice == Choice::kDecompress) {
        if (Decompress(szSource, szTar, patch.llExtractSize) != 0)
            return -1;
        szStaged = szTar;
    } else {
        QLOG_ERR("Move %s to %s", kArchive, kStagedTarGz);
        char szCmd[4096];
        if (!MoveCommand(szSource, szTarGz, szCmd, sizeof szCmd)) {
            QLOG_ERR("command line for %s does not fit", szSource);
            return -1;
        }
        if (UPDTExecute(szCmd) != 0) {
            QLOG_ERR("UPDTExecute(%s) fail.", szCmd);
            return -1;
        }
        szStaged = szTarGz;
    }
    return WriteChecksum(szStaged);
}

// Moves one optional item of the update directory to its staged name; a
// failure is only logged.
void StageItem(const char *szName, const char *szStagedName) {
    char szSource[4096], szTarget[4096], szCmd[4096];
    if (!updt::UpdateDirFile(szSource, sizeof szSource, szName) ||
        !qlibc::entry_exists(szSource, true))
        return;
    bool blDone = PathOf(szTarget, sizeof szTarget, gszVolume, szStagedName) &&
                  MoveCommand(szSource, szTarget, szCmd, sizeof szCmd);
    // The new tree must replace an earlier one, not land inside it; a file
    // must not land inside a directory or through a link under its name.
    if (blDone)
        blDone = std::strcmp(szStagedName, kStagedPackages) == 0 ? RemoveIfPresent(szTarget)
                                                                 : RemoveIfNotRegular(szTarget);
    if (blDone)
        blDone = UPDTExecute(szCmd) == 0;
    if (!blDone)
        QLOG_ERR("mv %s to %s/%s fail.", szName, gszVolume, szStagedName);
}

} // namespace

extern "C" int UPDTStageUpgradeFiles(PATCH_VERSION_INFO *pPatch, int blForceExtract) {
    if (pPatch == nullptr) {
        UPDTRemoveStagedFiles();
        return -1;
    }
    char szSource[4096];
    if (!updt::UpdateDirFile(szSource, sizeof szSource, kArchive)) {
        UPDTRemoveStagedFiles();
        return -1;
    }
    if (qlibc::entry_exists(szSource, true) &&
        StageArchive(*pPatch, blForceExtract, szSource) != 0) {
        UPDTRemoveStagedFiles();
        return -1;
    }
    UPDTSetProgress(UPDT_STAGE_POST, kProgressAfterArchive);
    StageItem("packages", kStagedPackages);
    StageItem("indexdb.txz", "QuorUpgradeIndexdb.txz");
    StageItem("quorhdpack_img.txz", "QuorUpgradeQuorhdpackImg.txz");
    return 0;
}
