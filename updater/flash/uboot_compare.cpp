// Whether the package's boot loader differs from the one on the flash.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flash/flash.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "qlibc/shell.h"

namespace {

constexpr const char kCksum[] = "/usr/bin/cksum";
constexpr const char kScratch[] = "/tmp/imgbuff.tmp";
constexpr std::size_t kWord = 16;

// Creates the scratch file afresh, without following a link that someone may
// have left under its fixed name in /tmp.
bool CreateScratch() {
    ::unlink(kScratch);
    qlibc::unique_fd fd(
        ::open(kScratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return static_cast<bool>(fd);
}

// cksum of szFile with both words read and the program ended well.
bool CksumOf(const char *szFile, char *szCrc, char *szSize);

} // namespace

extern "C" int UPDTGetCksum(const char *szFile, char *szCrc, char *szSize) {
    if (szCrc != nullptr)
        szCrc[0] = '\0';
    if (szSize != nullptr)
        szSize[0] = '\0';
    char szQuoted[4 * 256 + 3];
    char szCmd[256];
    qlibc::unique_popen pipe;
    if (szFile != nullptr && szCrc != nullptr && szSize != nullptr &&
        QLIBCShellQuote(szFile, szQuoted, sizeof szQuoted) >= 0 &&
        qlibc::format_to(szCmd, sizeof szCmd, "%s %s", kCksum, szQuoted))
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

namespace {

bool CksumOf(const char *szFile, char *szCrc, char *szSize) {
    char szQuoted[4 * 256 + 3];
    char szCmd[256];
    szCrc[0] = szSize[0] = '\0';
    if (QLIBCShellQuote(szFile, szQuoted, sizeof szQuoted) < 0 ||
        !qlibc::format_to(szCmd, sizeof szCmd, "%s %s", kCksum, szQuoted))
        return false;
    qlibc::unique_popen pipe(::popen(szCmd, "re"));
    if (!pipe) {
        QLOG_TEXT(LOG_ERR, "Fail to get checksum of %s\n", szFile);
        return false;
    }
    bool blWords =
        std::fscanf(pipe.get(), "%15s", szCrc) == 1 && std::fscanf(pipe.get(), "%15s", szSize) == 1;
    int st = pipe.close();
    if (!blWords || st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        QLOG_ERR("fail to get the checksum of %s, status = %d", szFile, st);
        return false;
    }
    return true;
}

} // namespace

// A comparison that cannot be completed (no CRC of the device or of the
// filled-up image, a copy or fill that failed, for example in a full /tmp) is
// answered -1: taking it for "unchanged" would skip a changed boot loader
// and report the update as done.
extern "C" int UPDTIsUBootChanged(const char *const *pszFileName, const uint32_t *pulDataLen) {
    char szDev[32];
    char szDevCrc[kWord], szDevSize[kWord];
    if (!qlibc::format_to(szDev, sizeof szDev, "%s%d", "/dev/mtd", 0) ||
        !CksumOf(szDev, szDevCrc, szDevSize)) {
        ::unlink(kScratch);
        return -1;
    }
    qlibc::scope_exit removeScratch([] { ::unlink(kScratch); });
    const char *szImage = (pszFileName != nullptr) ? *pszFileName : nullptr;

    // The copy goes into a scratch file created here; the image name comes
    // from the package and is quoted for the shell.
    int iStatus = 1;
    char szQuoted[4 * 256 + 3];
    char szCmd[256];
    if (szImage != nullptr && pulDataLen != nullptr && CreateScratch() &&
        QLIBCShellQuote(szImage, szQuoted, sizeof szQuoted) >= 0 &&
        qlibc::format_to(szCmd, sizeof szCmd, "/bin/cp %s %s", szQuoted, kScratch)) {
        int rc = std::system(szCmd);
        iStatus = (rc == -1 || !WIFEXITED(rc)) ? 255 : WEXITSTATUS(rc);
    }
    if (iStatus != 0) {
        QLOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szImage ? szImage : "",
                 iStatus);
        return -1;
    }

    int fd = ::open(kScratch, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    qlibc::unique_file out(fd >= 0 ? ::fdopen(fd, "a") : nullptr);
    if (!out) {
        if (fd >= 0)
            ::close(fd);
        QLOG_ERR("fail to open %s", kScratch);
        return -1;
    }
    unsigned long long ullDevSize = std::strtoull(szDevSize, nullptr, 10);
    for (unsigned long long n = *pulDataLen; n < ullDevSize; ++n) {
        if (std::fputc(0xFF, out.get()) == EOF)
            break;
    }
    if (std::ferror(out.get()) || !out.close()) {
        QLOG_ERR("fail to fill %s up to %llu bytes, err=%m", kScratch, ullDevSize);
        return -1;
    }

    char szImgCrc[kWord], szImgSize[kWord];
    if (!CksumOf(kScratch, szImgCrc, szImgSize))
        return -1;
    return std::strcmp(szImgCrc, szDevCrc) != 0 ? 1 : 0;
}
