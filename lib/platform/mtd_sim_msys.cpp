// The flash stand-in for the single-device driver: one flash cut by the
// driver into eight partitions, device files mtd0 .. mtd7 beside mtd.sim.
//
// - request 24 (format for N units) records the unit count as "msys.units"
//   and erases every partition (fills 0xFF);
// - request 25 (eight unit counts) needs a formatted device and counts that
//   add up to at most its units; each partition file takes its new size
//   (count x 16384 bytes), all 0xFF: re-cutting leaves no content in place.
//   The counts are kept as "mtdK.units";
// - request 26 reports per partition its size ("mtdK.units" x 16384) and its
//   data length: the bytes up to the last one that is not 0xFF.
// Each request is counted, traced and can be failed like the other
// operations of the stand-in (OP format, partition, getpartition). See
// docs/flash-stand-in.md.
#include "mtd_sim_msys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "abi/mtd.h"

namespace quor::mtdsim {
namespace {

int Fail(int e) {
    errno = e;
    return -1;
}

struct Flash {
    std::string dir;
    std::string state;
    std::string Part(int k) const { return dir + "/mtd" + std::to_string(k); }
};

Flash Locate(const char *szDev) {
    std::string path(szDev);
    std::string::size_type slash = path.rfind('/');
    Flash f;
    f.dir = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    f.state = f.dir + "/mtd.sim";
    return f;
}

bool GetNumber(const Flash &f, const std::string &key, std::uint64_t &out) {
    char buf[64];
    if (QLIBCFileGetKeyValue(f.state.c_str(), key.c_str(), buf, sizeof buf, 0) <= 0)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(buf, &end, 0);
    if (errno != 0 || end == buf || *end != '\0' || buf[0] == '-')
        return false;
    out = v;
    return true;
}

bool SetNumber(const Flash &f, const std::string &key, std::uint64_t v) {
    std::string text = std::to_string(v);
    return QLIBCFileSetKeyValue(f.state.c_str(), key.c_str(), text.c_str(), nullptr) == 1;
}

// Gives the file the size and fills it with 0xFF.
bool Blank(const std::string &path, std::uint64_t size) {
    qlibc::unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return false;
    std::vector<unsigned char> ff(QUOR_MSYS_UNIT_SIZE, 0xFF);
    for (std::uint64_t off = 0; off < size; off += ff.size()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ff.size(), size - off));
        if (::pwrite(fd.get(), ff.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
            return false;
    }
    return true;
}

std::uint64_t FileSize(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Bytes up to the last one that is not 0xFF, within the partition's size.
bool DataLength(const std::string &path, std::uint64_t size, std::uint32_t &out) {
    qlibc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::uint64_t end = std::min(size, FileSize(path));
    std::vector<unsigned char> buf(QUOR_MSYS_UNIT_SIZE);
    while (end > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end));
        if (::pread(fd.get(), buf.data(), n, static_cast<off_t>(end - n)) !=
            static_cast<ssize_t>(n))
            return false;
        for (std::size_t i = n; i > 0; --i)
            if (buf[i - 1] != 0xFF) {
                out = static_cast<std::uint32_t>(end - n + i);
                return true;
            }
        end -= n;
    }
    out = 0;
    return true;
}

int Format(int fd, const char *szDev, std::uintptr_t units) {
    if (CountFault(fd, szDev, "format"))
        return Fail(EIO);
    if (units == 0 || units > UINT32_MAX / QUOR_MSYS_UNIT_SIZE)
        return Fail(EINVAL);
    Flash f = Locate(szDev);
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
        if (!Blank(f.Part(k), FileSize(f.Part(k))))
            return Fail(EIO);
    return SetNumber(f, "msys.units", units) ? 0 : Fail(EIO);
}

int Partition(int fd, const char *szDev, const std::uint32_t *pUnits) {
    if (CountFault(fd, szDev, "partition"))
        return Fail(EIO);
    Flash f = Locate(szDev);
    std::uint64_t total = 0, sum = 0;
    if (!GetNumber(f, "msys.units", total))
        return Fail(EINVAL); // not formatted
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
        sum += pUnits[k];
    if (sum > total)
        return Fail(ENOSPC);
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
        if (!Blank(f.Part(k), std::uint64_t{pUnits[k]} * QUOR_MSYS_UNIT_SIZE) ||
            !SetNumber(f, "mtd" + std::to_string(k) + ".units", pUnits[k]))
            return Fail(EIO);
    return 0;
}

int GetPartition(int fd, const char *szDev, std::uint32_t *pPairs) {
    if (CountFault(fd, szDev, "getpartition"))
        return Fail(EIO);
    Flash f = Locate(szDev);
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k) {
        std::uint64_t units = 0;
        std::uint32_t len = 0;
        if (!GetNumber(f, "mtd" + std::to_string(k) + ".units", units) ||
            units > UINT32_MAX / QUOR_MSYS_UNIT_SIZE)
            return Fail(EIO);
        const std::uint64_t size = units * QUOR_MSYS_UNIT_SIZE;
        if (!DataLength(f.Part(k), size, len))
            return Fail(EIO);
        pPairs[2 * k] = static_cast<std::uint32_t>(size);
        pPairs[2 * k + 1] = len;
    }
    return 0;
}

} // namespace

int MsysIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg) {
    switch (ulRequest) {
    case MEMMSYSFORMAT:
        return Format(fd, szDev, reinterpret_cast<std::uintptr_t>(pArg));
    case MEMMSYSPARTITION:
        return Partition(fd, szDev, static_cast<const std::uint32_t *>(pArg));
    case MEMMSYSGETPARTITION:
        return GetPartition(fd, szDev, static_cast<std::uint32_t *>(pArg));
    default:
        return Fail(ENOTTY);
    }
}

} // namespace quor::mtdsim
