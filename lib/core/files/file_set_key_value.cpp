// Sets a key's value in a key=value file, replacing the file atomically (or creating it).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"

namespace {

constexpr const char kDefaultFormat[] = "%s=%s\n";

// printf with the caller's two-string line format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
bool WriteLine(FILE *f, const char *szFormat, const char *szKey, const char *szValue) {
    return std::fprintf(f, szFormat, szKey, szValue) >= 0;
}
#pragma GCC diagnostic pop

// A missing file is created with the one line. O_EXCL: a file that appeared
// meanwhile is never truncated, and a link at the path is not followed.
int CreateWithLine(const char *szPath, const char *szKey, const char *szValue,
                   const char *szFormat) {
    int fd = ::open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::unique_file f(::fdopen(fd, "w"));
    if (!f) {
        ::close(fd);
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (!WriteLine(f.get(), szFormat, szKey, szValue) || std::fflush(f.get()) != 0 ||
        ::fsync(::fileno(f.get())) != 0 || !f.close()) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// The key text of a matching line as the file writes it: everything before
// the "=" that ends its key part (leading "=" characters included), or the
// whole line without its newline. Cuts the line there.
const char *CutKeyText(char *szLine) {
    char *p = szLine;
    while (*p == '=')
        ++p;
    char *szEq = std::strchr(p, '=');
    if (szEq != nullptr) {
        *szEq = '\0';
    } else {
        std::size_t cb = std::strlen(szLine);
        if (cb > 0 && szLine[cb - 1] == '\n')
            szLine[cb - 1] = '\0';
    }
    return szLine;
}

// Copies the old file's lines to fTemp: the first line of the key replaced by
// the formatted line, later ones dropped, the line appended when none
// matched. False when a read or write fails.
bool CopyReplacing(FILE *fOld, FILE *fTemp, const char *szKey, const char *szValue,
                   const char *szFormat) {
    qlibc::line_buffer line;
    bool blReplaced = false;
    bool blEndsWithNewline = true; // an empty file needs no newline first
    ssize_t cchLine;
    while ((cchLine = line.read(fOld)) != -1) {
        char *szLine = line.get();
        blEndsWithNewline = (szLine[cchLine - 1] == '\n');
        char *szCopy = ::strdup(szLine);
        int iMatch = QLIBCFileLineKeyMatch(szCopy, szKey);
        std::free(szCopy);
        bool blOk = true;
        if (!iMatch)
            blOk = std::fwrite(szLine, 1, static_cast<std::size_t>(cchLine), fTemp) ==
                   static_cast<std::size_t>(cchLine);
        else if (!blReplaced)
            blOk = WriteLine(fTemp, szFormat, CutKeyText(szLine), szValue);
        // later lines of the same key are dropped
        blReplaced = blReplaced || iMatch;
        if (!blOk)
            return false;
    }
    if (std::ferror(fOld))
        return false;
    if (!blReplaced)
        return (blEndsWithNewline || std::fputc('\n', fTemp) != EOF) &&
               WriteLine(fTemp, szFormat, szKey, szValue);
    return true;
}

} // namespace

extern "C" int QLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                                    const char *szFormat) {
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szFormat == nullptr)
        szFormat = kDefaultFormat;

    // A link at the path is not followed (such files live under fixed names
    // in /tmp), and opening a FIFO must not block.
    qlibc::unique_fd fdOld(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fdOld) {
        if (errno == ENOENT)
            return CreateWithLine(szPath, szKey, szValue, szFormat);
        // Any other failure leaves the existing file alone.
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st;
    if (::fstat(fdOld.get(), &st) != 0) {
        QLIBC_ERROR(QLIBC_ERR_STAT_FAILED);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::unique_file fOld(::fdopen(fdOld.get(), "r"));
    if (!fOld) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    fdOld.release();

    // The new file is written beside the old one and renamed over it with the
    // old file's owner and mode, once its data are on the medium.
    int iWriteCode = QLIBC_ERR_WRITE_FAILED;
    auto writeLines = [&](int fd) {
        qlibc::unique_fd fdStream(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        qlibc::unique_file fTemp(fdStream ? ::fdopen(fdStream.get(), "w") : nullptr);
        if (!fTemp) {
            iWriteCode = QLIBC_ERR_OPEN_FAILED;
            return false;
        }
        fdStream.release();
        return CopyReplacing(fOld.get(), fTemp.get(), szKey, szValue, szFormat) &&
               std::fflush(fTemp.get()) == 0 && fTemp.close();
    };
    qlibc::replace_options keep;
    keep.like = &st;
    const qlibc::replace_step step = qlibc::replace_file(
        szPath, writeLines, qlibc::replace_sync_file | qlibc::replace_keep_owner_mode, keep);
    if (step == qlibc::replace_step::done)
        return 1;
    QLIBC_ERROR(step == qlibc::replace_step::write ? iWriteCode : qlibc::replace_error_code(step));
    return -1;
}
