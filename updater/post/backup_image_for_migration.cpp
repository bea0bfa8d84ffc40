// The recover copy: the update's own files and their checksum lines under
// .quor/patch of the system partition.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "post/post_action.h"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor.h"
#include "shell/shell.h"

namespace {

constexpr const char kPatchSubdir[] = "/.quor/patch";
// The scratch file of the checksum lines, in /tmp: nobody else reads it, so
// it has a private name of its own, this and six characters more.
constexpr const char kRecoverLinesPrefix[] = QUOR_CHECKSUM_FILE ".recover.";
constexpr int kListBytes = 2048;
constexpr int kMaxNames = kListBytes / QUOR_PATCH_FILE_ROW;
constexpr unsigned int kCopyFlags = 0xAB;

// Room estimate: only logs.
void EstimateRoom(const char (*rgszNames)[QUOR_PATCH_FILE_ROW], int nNames, int64_t llAvail) {
    for (int i = 0; i < nNames; ++i) {
        struct stat st {};
        if (::stat(rgszNames[i], &st) != 0) {
            QLOG_ERR("can't stat file %s", rgszNames[i]);
            return;
        }
        llAvail -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (llAvail < 0)
        QLOG_ERR("not enough space.");
}

int ShellStatus(const char *szCmd) {
    int status = std::system(szCmd);
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// Whether the third field (the name) of a checksum line is exactly szName.
bool LineNames(const char *szLine, const char *szName) {
    const char *p = szLine;
    for (int field = 0; field < 3; ++field) {
        p += std::strspn(p, " \t");
        size_t len = std::strcspn(p, " \t\r\n");
        if (len == 0)
            return false;
        if (field == 2)
            return len == std::strlen(szName) && std::strncmp(p, szName, len) == 0;
        p += len;
    }
    return false;
}

// Appends to the collected lines every line of the update directory's
// checksum file that names the file. 0; 1 when no line names it; 2 when a
// file cannot be read or written.
int CollectChecksumLines(const char *szName, FILE *out) {
    qlibc::unique_file in(std::fopen(QUOR_CHECKSUM_FILE, "r"));
    if (!in)
        return 2;
    qlibc::line_buffer line;
    int found = 0;
    ssize_t n;
    while ((n = line.read(in.get())) > 0) {
        const char *szLine = line.get();
        if (szLine[0] == '#' || !LineNames(szLine, szName))
            continue;
        if (std::fwrite(szLine, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            return 2;
        if (szLine[n - 1] != '\n' && std::fputc('\n', out) == EOF)
            return 2;
        ++found;
    }
    if (std::ferror(in.get()) || std::fflush(out) != 0)
        return 2;
    return found > 0 ? 0 : 1;
}

// The scratch file under a private name in /tmp (*pPath: its name), mode
// 0644 as the copy in the patch directory keeps it; kept open for every
// append.
FILE *CreateRecoverLines(std::string *pPath) {
    qlibc::temp_file made = qlibc::make_temp_file("/tmp", kRecoverLinesPrefix, 0644);
    *pPath = made.name;
    if (!made.fd) {
        QLOG_ERR("failed to create %s [%m]", pPath->c_str());
        return nullptr;
    }
    FILE *fp = ::fdopen(made.fd.get(), "w");
    if (fp != nullptr)
        made.fd.release();
    else
        ::unlink(pPath->c_str());
    return fp;
}

int CopyFiles(const char (*rgszNames)[QUOR_PATCH_FILE_ROW], int nNames, const char *szPatchDir) {
    std::string lineFile;
    qlibc::unique_file lines(CreateRecoverLines(&lineFile));
    if (!lines)
        return -1;
    const char *szLines = lineFile.c_str();
    qlibc::scope_exit removeLines([&] { ::unlink(szLines); });
    for (int i = 0; i < nNames; ++i) {
        const char *szName = rgszNames[i];
        if (QLIBCProcExeclEx("/bin/cp", kCopyFlags, "-f", "--", szName, szPatchDir, nullptr) != 0) {
            QLOG_ERR("fail to backup image files. file(%s), to path(%s)", szName, szPatchDir);
            return -1;
        }
        int iErr = CollectChecksumLines(szName, lines.get());
        if (iErr != 0) {
            QLOG_ERR("failed to get checksum, file(%s), Error[%d]", szName, iErr);
            return -1;
        }
    }
    char szTarget[1024];
    bool blCopied =
        qlibc::format_to(szTarget, sizeof szTarget, "%s/%s", szPatchDir, QUOR_CHECKSUM_FILE) &&
        qlibc::still_named(szLines, ::fileno(lines.get())) &&
        QLIBCProcExeclEx("/bin/cp", kCopyFlags, "-af", "--", szLines, szTarget, nullptr) == 0;
    if (!blCopied || !qlibc::is_regular_entry(szTarget)) {
        if (blCopied)
            ::unlink(szTarget);
        QLOG_ERR("failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

// *pblMounted: whether this call mounted /tmpRoot (and must unmount it).
int BackupSteps(int *pblMounted) {
    char rgszNames[kMaxNames][QUOR_PATCH_FILE_ROW] = {};
    int nNames = 0;
    if (QUORSystemPatchFileGet(".", rgszNames, kListBytes, &nNames) < 0) {
        QLOG_ERR("fail to get system patch file names");
        return -1;
    }
    char szDev[32] = {};
    QUORDiskSysDevicePathGet(szDev, sizeof szDev);
    if (UPDTMountRootPartitionHere(szDev, pblMounted) != 0) {
        QLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return -1;
    }
    char szPatchDir[1024];
    std::snprintf(szPatchDir, sizeof szPatchDir, "%s%s", UPDT_ROOT_MOUNT_POINT, kPatchSubdir);

    struct statfs sfs {};
    if (::statfs(UPDT_ROOT_MOUNT_POINT, &sfs) != 0) {
        QLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        QLOG_ERR("not enough space for backup quor image.");
        return -1;
    }
    EstimateRoom(rgszNames, nNames,
                 static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize));

    // The patch directory is a fixed path: nothing to quote.
    int status = ShellStatus("/bin/rm -rf " UPDT_ROOT_MOUNT_POINT "/.quor/patch");
    if (status != 0)
        QLOG_ERR("fail to clear quor boot folder (%s). WEXITSTATUS()=%d", szPatchDir, status);
    status = ShellStatus("/bin/mkdir -p " UPDT_ROOT_MOUNT_POINT "/.quor/patch");
    if (status != 0) {
        QLOG_ERR("fail to create quor boot folder (%s). WEXITSTATUS()=%d", szPatchDir, status);
        QLOG_ERR("fail to make quor boot folder (%s).", szPatchDir);
        return -1;
    }

    if (CopyFiles(rgszNames, nNames, szPatchDir) != 0) {
        QLOG_ERR("fail to back up image to %s", szPatchDir);
        return -1;
    }
    QLOG_ERR("successfully backup image for System Migration in path (%s).", szPatchDir);
    return 0;
}

} // namespace

extern "C" int UPDTBackupImageForMigration(void) {
    int blMounted = 0;
    int iRet = BackupSteps(&blMounted);
    // Only a mount of this run's own: a system partition that was mounted
    // at /tmpRoot before belongs to someone else and stays.
    if (blMounted)
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return iRet;
}
