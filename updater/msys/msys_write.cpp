// One partition of the single-device flash written with dd from an image or a
// raw backup, then read back and compared with its source.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "msys/msys_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"

namespace updt::msys {
namespace {

// The source open for reading from ullAt: a raw backup through the
// descriptor held since its check, an image by its path (into own). -1 when
// it cannot be.
int OpenReadingFrom(const Source &src, qlibc::unique_fd &own, unsigned long long ullAt = 0) {
    // A held descriptor is used as it is and not owned; only a path is opened into own, which
    // closes it with the caller. The seek moves a held descriptor too, so every call puts it back
    // at ullAt.
    int fd = src.fd.get();
    if (!src.fd) {
        own.reset(::open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
        fd = own.get();
    }
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(ullAt), SEEK_SET) < 0)
        return -1;
    return fd;
}

// Reads ullBytes from offset 0 of the source and from partition k's device, compares them in
// unit-sized chunks, and logs the offset where they first differ.
bool SameBytes(const Source &src, int k, unsigned long long ullBytes) {
    const std::string dev = PartitionDevice(k);
    qlibc::unique_fd own;
    const int fdSrc = OpenReadingFrom(src, own);
    qlibc::unique_fd out(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    // The errno logged may come from either open.
    if (fdSrc < 0 || !out) {
        QLOG_FN(LOG_ERR, "cannot read back [%s] against [%s], errno = %d", dev.c_str(),
                src.path.c_str(), errno);
        return false;
    }
    const int fdOut = out.get();
    unsigned long long off = 0;
    if (!qlibc::same_contents(
            [fdSrc](void *p, std::size_t c) { return ::read(fdSrc, p, c); },
            [fdOut, &dev](void *p, std::size_t c) { return QUORMTDRead(fdOut, dev.c_str(), p, c); },
            ullBytes, QUOR_MSYS_UNIT_SIZE, &off)) {
        QLOG_FN(LOG_ERR, "[%s] does not hold [%s] at offset %llu", dev.c_str(), src.path.c_str(),
                off);
        return false;
    }
    return true;
}

} // namespace

// True only when every byte from ullFrom to the end of the source is 0xFF, the erased value, so
// that dropping the tail beyond ullFrom loses no data. Returns false on a read error.
bool ErasedFrom(const Source &src, unsigned long long ullFrom) {
    const std::string &path = src.path;
    qlibc::unique_fd own;
    const int fd = OpenReadingFrom(src, own, ullFrom);
    if (fd < 0) {
        QLOG_FN(LOG_ERR, "[%s] cannot be read, errno = %d", path.c_str(), errno);
        return false;
    }
    std::vector<unsigned char> buf(QUOR_MSYS_UNIT_SIZE);
    // off is the absolute offset of buf[0], kept for the log.
    unsigned long long off = ullFrom;
    while (true) {
        ssize_t n = QLIBCProcRead(fd, buf.data(), buf.size());
        if (n < 0) {
            QLOG_FN(LOG_ERR, "[%s] cannot be read, errno = %d", path.c_str(), errno);
            return false;
        }
        if (n == 0)
            return true;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[static_cast<std::size_t>(i)] != 0xFF) {
                // The driver's data length understated what the partition
                // held: cutting here would drop data.
                QLOG_FN(LOG_ERR, "[%s] holds data at offset %llu, past the %llu bytes kept",
                        path.c_str(), off + static_cast<unsigned long long>(i), ullFrom);
                return false;
            }
        }
        off += static_cast<unsigned long long>(n);
    }
}

// The source must be a regular file, checked through the held descriptor when there is one. When
// it exceeds ulMaxUnits units it is refused unless blCut is set. With blCut, its tail must be
// erased, ullBytes is capped at the limit, and dd is given count=ulMaxUnits, so verification
// compares only the bytes written. For example, 4 units of 16384 bytes give a 65536-byte limit.
bool WriteCommand(const Source &src, int k, std::uint32_t ulMaxUnits, bool blCut, char *szCmd,
                  std::size_t cbCmd, unsigned long long &ullBytes) {
    const std::string &source = src.path;
    struct stat st;
    if ((src.fd ? ::fstat(src.fd.get(), &st) : ::stat(source.c_str(), &st)) != 0 ||
        !S_ISREG(st.st_mode)) {
        QLOG_FN(LOG_ERR, "[%s] cannot be read, errno = %d", source.c_str(), errno);
        return false;
    }
    // The multiplication is widened first so it cannot wrap in 32 bits.
    const unsigned long long ullLimit =
        static_cast<unsigned long long>(ulMaxUnits) * QUOR_MSYS_UNIT_SIZE;
    ullBytes = static_cast<unsigned long long>(st.st_size);
    if (ullBytes > ullLimit) {
        if (!blCut) {
            QLOG_FN(LOG_ERR, "[%s] does not fit /dev/mtd%d", source.c_str(), k);
            return false;
        }
        if (!ErasedFrom(src, ullLimit))
            return false;
        ullBytes = ullLimit;
    }
    // A raw backup is read under its name in the backup held, where the
    // command runs.
    std::string qsource;
    // The path is quoted into one shell word. The command fails when the quoting fails or the
    // command does not fit in cbCmd.
    bool blFits =
        updt::ShellWord(src.fd ? src.name.c_str() : source.c_str(), qsource) &&
        (blCut ? qlibc::format_to(szCmd, cbCmd, "/bin/dd if=%s of=\"/dev/mtd%d\" bs=16384 count=%u",
                                  qsource.c_str(), k, ulMaxUnits)
               : qlibc::format_to(szCmd, cbCmd, "/bin/dd if=%s of=\"/dev/mtd%d\" bs=16384",
                                  qsource.c_str(), k));
    if (!blFits)
        QLOG_FN(LOG_ERR, "command for /dev/mtd%d does not fit", k);
    return blFits;
}

// Must follow WriteCommand for the same src and k, so that ullBytes matches what dd writes. An
// image runs through UPDTExecute. A held backup runs inside its directory descriptor, where the
// bare name from WriteCommand resolves.
bool RunAndVerify(const char *szCmd, const Source &src, int k, unsigned long long ullBytes) {
    if (!src.fd)
        return UPDTExecute(szCmd) == 0 && SameBytes(src, k, ullBytes);
    const int iExit = updt::ShellExitCodeIn(src.dirFd, szCmd);
    if (iExit != 0) {
        QLOG_FN(LOG_ERR, "failed to execute cmd=[%s] for [%s], ret = %d", szCmd, src.path.c_str(),
                iExit);
        return false;
    }
    return SameBytes(src, k, ullBytes);
}

} // namespace updt::msys
