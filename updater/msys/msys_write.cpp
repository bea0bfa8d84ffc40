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
