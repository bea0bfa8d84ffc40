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
#include "msys/msys_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "shell/shell.h"

namespace updt::msys {
namespace {

bool SameBytes(const std::string &source, int k, unsigned long long ullBytes) {
    const std::string dev = PartitionDevice(k);
    qlibc::unique_fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    qlibc::unique_fd out(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src || !out) {
        QLOG_FN(LOG_ERR, "cannot read back [%s] against [%s], errno = %d", dev.c_str(),
                source.c_str(), errno);
        return false;
    }
    const int fdSrc = src.get(), fdOut = out.get();
    unsigned long long off = 0;
    if (!qlibc::same_contents(
            [fdSrc](void *p, std::size_t c) { return ::read(fdSrc, p, c); },
            [fdOut, &dev](void *p, std::size_t c) { return QUORMTDRead(fdOut, dev.c_str(), p, c); },
            ullBytes, QUOR_MSYS_UNIT_SIZE, &off)) {
        QLOG_FN(LOG_ERR, "[%s] does not hold [%s] at offset %llu", dev.c_str(), source.c_str(),
                off);
        return false;
    }
    return true;
}

} // namespace

bool ErasedFrom(const std::string &path, unsigned long long ullFrom) {
    qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::lseek(fd.get(), static_cast<off_t>(ullFrom), SEEK_SET) < 0) {
        QLOG_FN(LOG_ERR, "[%s] cannot be read, errno = %d", path.c_str(), errno);
        return false;
    }
    std::vector<unsigned char> buf(QUOR_MSYS_UNIT_SIZE);
    unsigned long long off = ullFrom;
    while (true) {
        ssize_t n = QLIBCProcRead(fd.get(), buf.data(), buf.size());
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

bool WriteCommand(const std::string &source, int k, std::uint32_t ulMaxUnits, bool blCut,
                  char *szCmd, std::size_t cbCmd, unsigned long long &ullBytes) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QLOG_FN(LOG_ERR, "[%s] cannot be read, errno = %d", source.c_str(), errno);
        return false;
    }
    const unsigned long long ullLimit =
        static_cast<unsigned long long>(ulMaxUnits) * QUOR_MSYS_UNIT_SIZE;
    ullBytes = static_cast<unsigned long long>(st.st_size);
    if (ullBytes > ullLimit) {
        if (!blCut) {
            QLOG_FN(LOG_ERR, "[%s] does not fit /dev/mtd%d", source.c_str(), k);
            return false;
        }
        if (!ErasedFrom(source, ullLimit))
            return false;
        ullBytes = ullLimit;
    }
    std::string qsource;
    bool blFits =
        updt::ShellWord(source.c_str(), qsource) &&
        (blCut ? qlibc::format_to(szCmd, cbCmd, "/bin/dd if=%s of=\"/dev/mtd%d\" bs=16384 count=%u",
                                  qsource.c_str(), k, ulMaxUnits)
               : qlibc::format_to(szCmd, cbCmd, "/bin/dd if=%s of=\"/dev/mtd%d\" bs=16384",
                                  qsource.c_str(), k));
    if (!blFits)
        QLOG_FN(LOG_ERR, "command for /dev/mtd%d does not fit", k);
    return blFits;
}

bool RunAndVerify(const char *szCmd, const std::string &source, int k,
                  unsigned long long ullBytes) {
    return UPDTExecute(szCmd) == 0 && SameBytes(source, k, ullBytes);
}

} // namespace updt::msys
