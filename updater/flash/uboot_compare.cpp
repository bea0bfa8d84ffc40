// Whether the package's boot loader differs from the one on the flash.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include "common/shell_word.hpp"
#include "flash/flash.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace {

constexpr const char kCksum[] = "/usr/bin/cksum";
// The filled-up copy of the image: a private file under a name of its own
// (nobody else reads it), so that nothing left under a fixed name in /tmp
// can stand in its way.
// In /tmp, this prefix and six characters more.
constexpr const char kScratchPrefix[] = "imgbuff.";
constexpr std::size_t kWord = 16;

} // namespace

extern "C" int UPDTGetCksum(const char *szFile, char *szCrc, char *szSize) {
    if (szCrc != nullptr)
        szCrc[0] = '\0';
    if (szSize != nullptr)
        szSize[0] = '\0';
    char szCmd[256];
    qlibc::unique_popen pipe;
    std::string quoted;
    if (szFile != nullptr && szCrc != nullptr && szSize != nullptr &&
        updt::ShellWord(szFile, quoted) &&
        qlibc::format_to(szCmd, sizeof szCmd, "%s %s", kCksum, quoted.c_str()))
        pipe = qlibc::unique_popen(::popen(szCmd, "re"));
    if (!pipe) {
        QLOG_TEXT(LOG_ERR, "Fail to get checksum of %s\n", szFile ? szFile : "");
        return -1;
    }
    static_assert(kWord == 16, "the scan widths below assume 16-byte words");
    if (std::fscanf(pipe.get(), "%15s", szCrc) != 1) {
        szCrc[0] = '\0';
        QLOG_ERR("Fail to get checksum, err=%m");
    }
    if (std::fscanf(pipe.get(), "%15s", szSize) != 1) {
        szSize[0] = '\0';
        QLOG_ERR("Fail to get file size, err=%m");
    }
    return 0;
}

// The comparison follows the sound reading of each outcome: where cksum
// cannot be started, or the scratch file cannot be opened, the comparison is
// unfinished and answered -1 (a failure to the callers, never "unchanged");
// where the image cannot be copied or filled up, or cksum prints no CRC, the
// two cannot be told equal and the image counts as changed (it is then
// written and verified).
extern "C" int UPDTIsUBootChanged(const char *const *pszFileName, const uint32_t *pulDataLen) {
    char szDev[32];
    char szDevCrc[kWord], szDevSize[kWord];
    if (!qlibc::format_to(szDev, sizeof szDev, "%s%d", "/dev/mtd", 0) ||
        UPDTGetCksum(szDev, szDevCrc, szDevSize) != 0)
        return -1;
    const char *szImage = (pszFileName != nullptr) ? *pszFileName : nullptr;
    if (szImage == nullptr || pulDataLen == nullptr)
        return -1;

    qlibc::temp_file made = qlibc::make_temp_file("/tmp", kScratchPrefix);
    qlibc::unique_fd scratch = std::move(made.fd);
    const char *szScratch = made.name.c_str();
    if (!scratch) {
        QLOG_ERR("fail to open %s", szScratch);
        return -1;
    }
    qlibc::scope_exit removeScratch([&] { ::unlink(szScratch); });

    // The image name comes from the package and is quoted for the shell.
    int iStatus = 255;
    std::string quoted;
    char szCmd[256];
    if (updt::ShellWord(szImage, quoted) &&
        qlibc::format_to(szCmd, sizeof szCmd, "/bin/cp %s %s", quoted.c_str(), szScratch)) {
        int rc = std::system(szCmd);
        iStatus = (rc == -1 || !WIFEXITED(rc)) ? 255 : WEXITSTATUS(rc);
    }
    if (iStatus != 0) {
        QLOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szImage, iStatus);
        return iStatus;
    }

    // cp wrote through its own descriptor: append after what it wrote.
    if (::lseek(scratch.get(), 0, SEEK_END) < 0) {
        QLOG_ERR("fail to open %s", szScratch);
        return -1;
    }
    qlibc::unique_file out(::fdopen(scratch.get(), "a"));
    if (!out) {
        QLOG_ERR("fail to open %s", szScratch);
        return -1;
    }
    (void)scratch.release();
    unsigned long long ullDevSize = std::strtoull(szDevSize, nullptr, 10);
    for (unsigned long long n = *pulDataLen; n < ullDevSize; ++n) {
        if (std::fputc(0xFF, out.get()) == EOF)
            break;
    }
    if (std::ferror(out.get()) || !out.close()) {
        QLOG_ERR("fail to fill %s up to %llu bytes, err=%m", szScratch, ullDevSize);
        return 1;
    }

    char szImgCrc[kWord], szImgSize[kWord];
    if (UPDTGetCksum(szScratch, szImgCrc, szImgSize) != 0)
        return -1;
    if (szDevCrc[0] == '\0' || szImgCrc[0] == '\0')
        return 1;
    return std::strcmp(szImgCrc, szDevCrc) != 0 ? 1 : 0;
}
