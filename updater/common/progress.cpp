// The progress file, the message file and the update log.
#include "common/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "qlibc/file.h"
#include "qlibc/log.h"

namespace {

// One immediate try, then up to 20 more each followed by a 337 µs sleep: about 6.7 ms of waiting
// before the lock counts as busy.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

// Opens the file for an in-place rewrite: read-write without truncation, else
// created. Symbolic links are not followed: these files live under fixed
// names in /tmp.
FILE *OpenInPlace(const char *szPath) {
    // Opened read-write without O_TRUNC so an existing file is not emptied before the lock is
    // held; the new text overwrites it from offset 0.
    int fd = ::open(szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // Reached only when the read-write open failed, for instance because the file is absent. With
    // a link under the name both opens fail with ELOOP.
    if (fd < 0)
        fd = ::open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    // "r+" needs a read-write descriptor, so it fails on the O_WRONLY one from the create; "w" on
    // an fdopen does not truncate again.
    FILE *f = ::fdopen(fd, "r+");
    if (f == nullptr)
        f = ::fdopen(fd, "w");
    // No FILE owns the descriptor here, so it is closed by hand.
    if (f == nullptr)
        ::close(fd);
    return f;
}

bool LockExclusive(int fd, bool blRetry) {
    // Non-blocking, so a reader holding the lock can delay a write only by the retries, never
    // stall it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (!blRetry)
        return false;
    for (int i = 0; i < kLockRetries; ++i) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        ::usleep(kLockRetrySleepUs);
    }
    return false;
}

} // namespace

extern "C" int UPDTWriteLockedFile(const char *szPath, const char *szText, int blRetry) {
    if (szPath == nullptr || szText == nullptr)
        return -1;
    qlibc::unique_file f(OpenInPlace(szPath));
    if (!f)
        return -1;
    int fd = ::fileno(f.get());
    // A busy lock returns without writing; unique_file closes the stream.
    if (!LockExclusive(fd, blRetry != 0))
        return -2;
    int iAnswer = 0;
    // The flush pushes the text into the file while the lock is still held; left buffered, it
    // would be written at close, after the unlock.
    if (std::fputs(szText, f.get()) == EOF || std::fflush(f.get()) != 0)
        iAnswer = -3;
    ::flock(fd, LOCK_UN);
    return iAnswer;
}

extern "C" int UPDTSetProgress(UPDT_STAGE cStage, int iPercent) {
    if (iPercent > 100)
        iPercent = 100;
    // "C:-2147483648:" plus six spaces is 20 bytes, so any int fits with its terminator.
    char szText[24];
    // The trailing spaces cover the digits of a longer earlier text, since the file is not
    // truncated: "P:5:" written over "P:100:" still leaves no stale "0".
    std::snprintf(szText, sizeof szText, "%c:%d:      ", cStage, iPercent);
    int iAnswer = UPDTWriteLockedFile(UPDT_PROGRESS_FILE, szText, 1);
    // A link under the file's name is never written through; say so once,
    // not at every step of the run.
    static bool blLinkLogged = false;
    // ELOOP comes from O_NOFOLLOW meeting a link; the static flag makes this log once per process.
    if (iAnswer == -1 && errno == ELOOP && !blLinkLogged) {
        blLinkLogged = true;
        QLOG_ERR("%s is a symbolic link: no progress is written", UPDT_PROGRESS_FILE);
    }
    return iAnswer;
}

extern "C" void UPDTWriteUpdateLog(const char *szText) {
    if (szText == nullptr)
        return;
    // 24 extra bytes hold the 19-character date, the tab and the terminator; when localtime_r
    // fails the date stays empty.
    size_t cbLine = std::strlen(szText) + 24;
    char *szLine = static_cast<char *>(std::malloc(cbLine));
    if (szLine == nullptr)
        return;
    char szDate[64] = {};
    time_t now = ::time(nullptr);
    struct tm tmNow;
    if (::localtime_r(&now, &tmNow) != nullptr)
        std::strftime(szDate, sizeof szDate, "%Y/%m/%d %H:%M:%S", &tmNow);
    std::snprintf(szLine, cbLine, "%s\t%s", szDate, szText);
    QLIBCErrorLogSet(UPDT_UPDATE_LOG, szLine);
    std::free(szLine);
}

extern "C" int UPDTSetUpdateMessage(const char *szKey, const char *szValue) {
    if (szKey == nullptr || szValue == nullptr)
        return -1;
    char szText[1024];
    // The 1024-byte buffer matches the line length the message file's readers take; a longer key
    // and value are cut to 1023 bytes.
    std::snprintf(szText, sizeof szText, "%s=\"%s\"", szKey, szValue);
    return UPDTWriteLockedFile(UPDT_MESSAGE_FILE, szText, 1);
}

extern "C" int UPDTWriteExtraMessage(const char *szText) {
    int iRet =
        QLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_LINE_FORMAT);
    // Only 1 counts as success here.
    if (iRet != 1)
        QLOG_ERR("Failed to QLIBCFileSetKeyValue" QLIBC_ERRFMT, QLIBC_ERRARGS);
    return iRet;
}
