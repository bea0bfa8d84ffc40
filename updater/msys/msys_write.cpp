// One partition of the single-device flash written with dd from an image or a
// raw backup, then read back and compared with its source.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/shell_word.hpp"
#include "msys/msys_internal.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "shell/shell.h"

namespace updt::msys {
namespace {

// Reads up to n bytes; the count read, or -1.
template <typename ReadFn> long long ReadFull(ReadFn read, unsigned char *p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = read(p + done, n - done);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

bool SameBytes(const std::string &source, int k, unsigned long long ullBytes) {
    const std::string dev = PartitionDevice(k);
    qlibc::unique_fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    qlibc::unique_fd out(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src || !out) {
        QLOG_FN(LOG_ERR, "cannot read back [%s] against [%s], errno = %d", dev.c_str(),
                source.c_str(), errno);
        return false;
    }
    std::vector<unsigned char> a(QUOR_MSYS_UNIT_SIZE), b(QUOR_MSYS_UNIT_SIZE);
    for (unsigned long long off = 0; off < ullBytes;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<unsigned long long>(a.size(), ullBytes - off));
        long long ra = ReadFull(
            [&](unsigned char *p, std::size_t c) { return QLIBCProcRead(src.get(), p, c); },
            a.data(), n);
        long long rb =
            ReadFull([&](unsigned char *p,
                         std::size_t c) { return QUORMTDRead(out.get(), dev.c_str(), p, c); },
                     b.data(), n);
        if (ra != static_cast<long long>(n) || rb != static_cast<long long>(n) ||
            std::memcmp(a.data(), b.data(), n) != 0) {
            QLOG_FN(LOG_ERR, "[%s] does not hold [%s] at offset %llu", dev.c_str(), source.c_str(),
                    off);
            return false;
        }
        off += n;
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

int RunAndVerify(const char *szCmd, const std::string &source, int k, unsigned long long ullBytes) {
    if (UPDTExecute(szCmd) != 0)
        return -1;
    return SameBytes(source, k, ullBytes) ? 0 : -1;
}

} // namespace updt::msys
