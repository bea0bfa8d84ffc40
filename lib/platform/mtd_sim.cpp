// The flash stand-in. A device is emulated when its descriptor is a regular
// file and a state file "mtd.sim" lies in the same directory as the device
// path; anything else gets the real ioctl, so a stray regular file on an
// appliance still fails as it must.
//
// The emulation behaves like NOR flash behind the appliance's flash driver:
// - an erase fills 0xFF and only on erase-block boundaries (EINVAL otherwise);
// - a write can only clear bits: it ANDs into the bytes already there, so a
//   write without an erase before it leaves visibly wrong data;
// - request 22 moves and resizes the device's window on the flash: bytes that
//   stay inside the old window keep their flash address, all others read 0x00
//   (not 0xFF, so that a missing erase shows); the new start is kept in the
//   state file as "<device>.offset", the size is the size of the file;
// - request 23 rewrites start, size and data length of the directory entry
//   of that name in the directory held by the device it is issued on, as an
//   erase of the erase block that holds it followed by a write of that block
//   (two operations, so a cut can leave the block erased).
// - windows of devices that overlap on the flash share their storage: what an
//   erase or write leaves in one shows in every device whose window covers the
//   same flash addresses, and a window that grows shows what the flash holds
//   there;
// - the key "kill" ends the process with SIGKILL just before its N-th
//   emulated operation, as a power cut between two flash operations would.
// Faults are injected by keys of the state file; see docs/flash-stand-in.md.
#include "platform/mtd_sim.h"
#include "mtd_sim_msys.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <utility>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "abi/mtd.h"
#include "state_file.hpp"

namespace quor::mtdsim {
namespace {

constexpr const char kStateName[] = "mtd.sim";
constexpr unsigned char kFillAfterMove = 0x00;
constexpr std::size_t kChunk = 256 * 1024;

// The state file beside the device: Path() "<dir>/mtd.sim", Dir(), and
// Device(), the base name of the device path, e.g. "mtd1".
using Device = platform::StateFile;
using platform::Fail;

// The state file is read through a small cache that is dropped whenever the
// file changes (another inode after a rewrite, another time or size).
struct StateCache {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    unsigned long long checkedAt = 0; // the operation that last looked at the file
    std::map<std::string, std::pair<bool, std::string>> values;
};

// Number of the operation under way (counted by Fault, which every request
// calls first); 0 before the first. The state file is looked at once per
// operation: a request asks for many keys, and a test changes the file only
// between operations.
unsigned long long gOpSerial = 0;

std::map<std::string, StateCache> &Caches() {
    static std::map<std::string, StateCache> caches;
    return caches;
}

platform::Counters &OpCounters() {
    static platform::Counters counters;
    return counters;
}

// Looks a key up in the state file; false when it has no value.
bool Get(const Device &d, const std::string &key, std::string &value) {
    StateCache &c = Caches()[d.Path()];
    if (gOpSerial == 0 || c.checkedAt != gOpSerial) {
        struct stat st;
        if (::stat(d.Path().c_str(), &st) != 0) {
            Caches().erase(d.Path());
            return false;
        }
        if (c.dev != st.st_dev || c.ino != st.st_ino || c.size != st.st_size ||
            c.mtime.tv_sec != st.st_mtim.tv_sec || c.mtime.tv_nsec != st.st_mtim.tv_nsec) {
            c = StateCache{st.st_dev, st.st_ino, st.st_size, st.st_mtim, 0, {}};
        }
        c.checkedAt = gOpSerial;
    }
    auto it = c.values.find(key);
    if (it == c.values.end()) {
        std::pair<bool, std::string> entry{false, {}};
        entry.first = d.Get(key, entry.second);
        it = c.values.emplace(key, std::move(entry)).first;
    }
    if (!it->second.first)
        return false;
    value = it->second.second;
    return true;
}

// A number in decimal or with a 0x prefix; false when absent or malformed.
bool GetNumber(const Device &d, const std::string &key, std::uint64_t &out) {
    std::string text;
    return Get(d, key, text) && platform::ParseNumber(text, out);
}

bool EraseSize(const Device &d, std::uint32_t &out) {
    std::uint64_t v = 0;
    if (!GetNumber(d, d.Device() + ".erasesize", v) && !GetNumber(d, "erasesize", v))
        return false;
    if (v == 0 || v > UINT32_MAX)
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// True when the key lists k among its comma-separated numbers.
bool Lists(const Device &d, const std::string &key, unsigned long long k) {
    std::string text;
    return Get(d, key, text) && platform::ListsNumber(text, k);
}

// Appends "OP mtdN K SECONDS" to the file the key steps names when an erase,
// write or read begins a new step: the one before it (other operations not
// counted) was of another kind or on another device. SECONDS is the
// monotonic clock at its start, so that a benchmark can tell how long each
// step of a rewrite takes from a handful of lines.
void Step(const Device &d, const char *szOp, unsigned long long k) {
    static std::string lastOp, lastDir, lastDevice;
    if (std::strcmp(szOp, "erase") != 0 && std::strcmp(szOp, "write") != 0 &&
        std::strcmp(szOp, "read") != 0)
        return;
    std::string steps;
    if (!Get(d, "steps", steps) || steps.empty())
        return;
    if (lastOp == szOp && lastDevice == d.Device() && lastDir == d.Dir())
        return;
    lastOp = szOp;
    lastDir = d.Dir();
    lastDevice = d.Device();
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    char szTime[32];
    std::snprintf(szTime, sizeof szTime, "%lld.%09ld", static_cast<long long>(ts.tv_sec),
                  static_cast<long>(ts.tv_nsec));
    steps = d.Beside(steps);
    qlibc::unique_fd t(::open(steps.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (t) {
        std::string line =
            std::string(szOp) + " " + d.Device() + " " + std::to_string(k) + " " + szTime + "\n";
        (void)!::write(t.get(), line.data(), line.size());
    }
}

// Counts one operation; true when the state file asks it to fail. Also tells
// whether this read is the one whose first byte is to be inverted.
bool Fault(const Device &d, const char *szOp, bool *pblFlip = nullptr) {
    static unsigned long long ullAll = 0;
    std::uint64_t ullKill = 0;
    ++ullAll;
    ++gOpSerial;
    if (GetNumber(d, "kill", ullKill) && ullKill == ullAll)
        ::kill(::getpid(), SIGKILL);
    unsigned long long k = OpCounters().Next(d.Path() + "|" + szOp + "." + d.Device());
    std::string trace;
    if (Get(d, "trace", trace) && !trace.empty()) {
        trace = d.Beside(trace);
        qlibc::unique_fd t(::open(trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (t) {
            std::string line =
                std::string(szOp) + " " + d.Device() + " " + std::to_string(k) + "\n";
            (void)!::write(t.get(), line.data(), line.size());
        }
    }
    Step(d, szOp, k);
    if (pblFlip != nullptr)
        *pblFlip = Lists(d, std::string("flip.") + szOp + "." + d.Device(), k);
    return Lists(d, std::string("fail.") + szOp + "." + d.Device(), k);
}

// Appends "OP mtdN OFFSET LENGTH" for an erase or write that took effect to
// the file the key wear names, so that a benchmark can count the bytes the
// flash would wear.
void Wear(const Device &d, const char *szOp, std::uint64_t off, std::uint64_t len) {
    std::string wear;
    if (!Get(d, "wear", wear) || wear.empty())
        return;
    wear = d.Beside(wear);
    qlibc::unique_fd t(::open(wear.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (t) {
        std::string line = std::string(szOp) + " " + d.Device() + " " + std::to_string(off) + " " +
                           std::to_string(len) + "\n";
        (void)!::write(t.get(), line.data(), line.size());
    }
}

bool FileSize(int fd, std::uint64_t &size) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// A write can only clear bits: what the flash keeps is old & new. Word by
// word, so that the stand-in's cost stays small beside the updater's own and
// does not hang on where the two buffers happen to lie.
void AndInto(unsigned char *dst, const unsigned char *src, std::size_t n) {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, sizeof a);
        std::memcpy(&b, src + i, sizeof b);
        a &= b;
        std::memcpy(dst + i, &a, sizeof a);
    }
    for (; i < n; ++i)
        dst[i] &= src[i];
}

// Repeats op (pread or pwrite) until all n bytes at off are done; false on an
// error or when it stops short.
template <typename Byte, typename Op>
bool TransferAll(Op op, int fd, Byte *p, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        ssize_t k = op(fd, p, n, static_cast<off_t>(off));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
        off += static_cast<std::uint64_t>(k);
    }
    return true;
}

bool PwriteAll(int fd, const unsigned char *p, std::size_t n, std::uint64_t off) {
    return TransferAll(::pwrite, fd, p, n, off);
}

bool PreadAll(int fd, unsigned char *p, std::size_t n, std::uint64_t off) {
    return TransferAll(::pread, fd, p, n, off);
}

bool Fill(int fd, std::uint64_t off, std::uint64_t len, unsigned char byte) {
    static std::vector<unsigned char> buf;
    buf.assign(kChunk, byte);
    while (len > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, kChunk));
        if (!PwriteAll(fd, buf.data(), n, off))
            return false;
        off += n;
        len -= n;
    }
    return true;
}

// Moves len bytes inside the file from src to dst; the ranges may overlap.
bool Move(int fd, std::uint64_t dst, std::uint64_t src, std::uint64_t len) {
    std::vector<unsigned char> buf(kChunk);
    if (dst == src || len == 0)
        return true;
    if (dst < src) {
        for (std::uint64_t done = 0; done < len;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, kChunk));
            if (!PreadAll(fd, buf.data(), n, src + done) ||
                !PwriteAll(fd, buf.data(), n, dst + done))
                return false;
            done += n;
        }
    } else {
        for (std::uint64_t left = len; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            left -= n;
            if (!PreadAll(fd, buf.data(), n, src + left) ||
                !PwriteAll(fd, buf.data(), n, dst + left))
                return false;
        }
    }
    return true;
}

// The flash address where device name's window starts (0 when not kept).
std::uint64_t WindowStart(const Device &d, const std::string &name) {
    std::uint64_t off = 0;
    return GetNumber(d, name + ".offset", off) ? off : 0;
}

// Every other device of the same flash (a file mtdK beside the state file
// with a window start in it) whose window overlaps [start, end) of the
// flash, with the open descriptor and the window.
struct Neighbour {
    qlibc::unique_fd fd;
    std::uint64_t start = 0, end = 0;
};

std::vector<Neighbour> Neighbours(const Device &d, std::uint64_t start, std::uint64_t end) {
    std::vector<Neighbour> out;
    for (int k = 0; k < 32; ++k) {
        std::string name = "mtd" + std::to_string(k);
        std::uint64_t off = 0;
        if (name == d.Device() || !GetNumber(d, name + ".offset", off))
            continue;
        // Only a window that overlaps is opened: this runs for every write.
        const std::string path = d.Beside(name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        Neighbour n;
        n.start = off;
        n.end = off + static_cast<std::uint64_t>(st.st_size);
        if (!(n.start < end && start < n.end))
            continue;
        n.fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        std::uint64_t size = 0;
        if (!n.fd || !FileSize(n.fd.get(), size))
            continue;
        n.end = off + size;
        if (n.start < end && start < n.end)
            out.push_back(std::move(n));
    }
    return out;
}

// Copies what device d (descriptor fd, open for reading) holds at [off, off + len) of its
// window into every neighbour that shares those flash addresses.
bool Share(int fd, const Device &d, std::uint64_t off, std::uint64_t len) {
    const std::uint64_t base = WindowStart(d, d.Device());
    const std::uint64_t start = base + off, end = start + len;
    std::vector<unsigned char> buf;
    for (Neighbour &n : Neighbours(d, start, end)) {
        std::uint64_t s = std::max(start, n.start), e = std::min(end, n.end);
        buf.resize(static_cast<std::size_t>(e - s));
        if (!PreadAll(fd, buf.data(), buf.size(), s - base) ||
            !PwriteAll(n.fd.get(), buf.data(), buf.size(), s - n.start))
            return false;
    }
    return true;
}

// Fills [off, off + len) of device d's window (starting at base) with what
// its neighbours hold at those flash addresses; bytes no neighbour covers
// stay as they are.
bool Gather(int fd, const Device &d, std::uint64_t base, std::uint64_t off, std::uint64_t len) {
    const std::uint64_t start = base + off, end = start + len;
    std::vector<unsigned char> buf;
    for (Neighbour &n : Neighbours(d, start, end)) {
        std::uint64_t s = std::max(start, n.start), e = std::min(end, n.end);
        buf.resize(static_cast<std::size_t>(e - s));
        if (!PreadAll(n.fd.get(), buf.data(), buf.size(), s - n.start) ||
            !PwriteAll(fd, buf.data(), buf.size(), s - base))
            return false;
    }
    return true;
}

// The device's size and erase block size; 0, or the request's failure.
int Geometry(int fd, const Device &d, std::uint64_t &size, std::uint32_t &es) {
    if (!FileSize(fd, size))
        return -1;
    if (!EraseSize(d, es))
        return Fail(EINVAL);
    return 0;
}

int GetInfo(int fd, const Device &d, mtd_info_user *pInfo) {
    if (Fault(d, "info"))
        return Fail(EIO);
    std::uint64_t size = 0;
    std::uint32_t es = 0;
    if (int rc = Geometry(fd, d, size, es); rc != 0)
        return rc;
    if (size > UINT32_MAX)
        return Fail(EOVERFLOW);
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->type = MTD_NORFLASH;
    pInfo->flags = MTD_CAP_NORFLASH;
    pInfo->size = static_cast<std::uint32_t>(size);
    pInfo->erasesize = es;
    pInfo->writesize = 1;
    return 0;
}

int Erase(int fd, const Device &d, const erase_info_user *pRange) {
    if (Fault(d, "erase"))
        return Fail(EIO);
    std::uint64_t size = 0;
    std::uint32_t es = 0;
    if (int rc = Geometry(fd, d, size, es); rc != 0)
        return rc;
    std::uint64_t start = pRange->start, len = pRange->length;
    if (len == 0 || start % es != 0 || len % es != 0 || start + len > size)
        return Fail(EINVAL);
    if (!Fill(fd, start, len, 0xFF) || !Share(fd, d, start, len))
        return Fail(EIO);
    Wear(d, "erase", start, len);
    return 0;
}

int Lock(int fd, const Device &d, const erase_info_user *pRange, const char *szOp) {
    if (Fault(d, szOp))
        return Fail(EIO);
    std::uint64_t size = 0;
    if (!FileSize(fd, size))
        return -1;
    if (static_cast<std::uint64_t>(pRange->start) + pRange->length > size)
        return Fail(EINVAL);
    return 0;
}

int SetRegion(int fd, const Device &d, const QUOR_MTD_PART_REGION *pRegion) {
    if (Fault(d, "setsize"))
        return Fail(EIO);
    std::uint32_t es = 0;
    std::uint64_t oldSize = 0;
    if (!EraseSize(d, es))
        return Fail(EINVAL);
    if (!FileSize(fd, oldSize))
        return -1;
    std::uint64_t off = pRegion->offset, size = pRegion->size;
    if (size == 0 || off % es != 0 || size % es != 0 || off + size > (std::uint64_t{1} << 32))
        return Fail(EINVAL);
    std::uint64_t oldOff = 0;
    if (!GetNumber(d, d.Device() + ".offset", oldOff))
        oldOff = 0;

    // The part of the new window that the old window covered keeps its bytes.
    std::uint64_t ovStart = std::max(off, oldOff), ovEnd = std::min(off + size, oldOff + oldSize);
    if (ovEnd < ovStart)
        ovEnd = ovStart;
    if (size > oldSize && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return -1;
    if (ovEnd > ovStart && !Move(fd, ovStart - off, ovStart - oldOff, ovEnd - ovStart))
        return Fail(EIO);
    // The rest shows what the flash holds there: the bytes of a neighbour
    // whose window covers them, else 0x00.
    if (ovEnd > ovStart) {
        if (!Fill(fd, 0, ovStart - off, kFillAfterMove) ||
            !Fill(fd, ovEnd - off, off + size - ovEnd, kFillAfterMove) ||
            !Gather(fd, d, off, 0, ovStart - off) ||
            !Gather(fd, d, off, ovEnd - off, off + size - ovEnd))
            return Fail(EIO);
    } else if (!Fill(fd, 0, size, kFillAfterMove) || !Gather(fd, d, off, 0, size)) {
        return Fail(EIO);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return -1;
    char szOffset[32];
    std::snprintf(szOffset, sizeof szOffset, "0x%" PRIX64, off);
    if (off != oldOff) {
        // The stand-in's own change: the cache must not outlive it.
        Caches().erase(d.Path());
        if (QLIBCFileSetKeyValue(d.Path().c_str(), (d.Device() + ".offset").c_str(), szOffset,
                                 nullptr) != 1)
            return Fail(EIO);
    }
    return 0;
}

// As the appliance's driver does it: the erase block that holds the record
// is read, erased, then written again with the record changed. A cut (kill)
// or a fault between the two ("dirwrite") leaves that block erased.
int SetEntry(int fd, const Device &d, const FIS_ENTRY_UPDATE *pEntry) {
    if (Fault(d, "setentry"))
        return Fail(EIO);
    std::uint64_t size = 0;
    std::uint32_t es = 0;
    if (int rc = Geometry(fd, d, size, es); rc != 0)
        return rc;
    FIS_ENTRY rec;
    for (std::uint64_t off = 0;; off += sizeof rec) {
        if (!PreadAll(fd, reinterpret_cast<unsigned char *>(&rec), sizeof rec, off) ||
            static_cast<unsigned char>(rec.name[0]) == 0xFF)
            return Fail(ENOENT);
        if (std::strncmp(rec.name, pEntry->name, sizeof rec.name) != 0)
            continue;
        rec.flash_base = pEntry->flash_base;
        rec.size = pEntry->size;
        rec.data_length = pEntry->data_length;
        const std::uint64_t start = off - off % es;
        const std::uint64_t len = std::min<std::uint64_t>(es, size - start);
        std::vector<unsigned char> block(static_cast<std::size_t>(len));
        if (!PreadAll(fd, block.data(), block.size(), start))
            return Fail(EIO);
        std::memcpy(block.data() + (off - start), &rec, sizeof rec);
        if (!Fill(fd, start, len, 0xFF) || !Share(fd, d, start, len))
            return Fail(EIO);
        if (Fault(d, "dirwrite"))
            return Fail(EIO);
        return PwriteAll(fd, block.data(), block.size(), start) && Share(fd, d, start, len)
                   ? 0
                   : Fail(EIO);
    }
}

} // namespace

int Ioctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg) {
    const Device d(szDev, kStateName);
    if (!d.Emulates(fd))
        return ::ioctl(fd, ulRequest, pArg);
    if (pArg == nullptr)
        return Fail(EFAULT);
    switch (ulRequest) {
    case MEMGETINFO:
        return GetInfo(fd, d, static_cast<mtd_info_user *>(pArg));
    case MEMERASE:
        return Erase(fd, d, static_cast<const erase_info_user *>(pArg));
    case MEMLOCK:
        return Lock(fd, d, static_cast<const erase_info_user *>(pArg), "lock");
    case MEMUNLOCK:
        return Lock(fd, d, static_cast<const erase_info_user *>(pArg), "unlock");
    case MEMMODIFYPARTSIZE:
        return SetRegion(fd, d, static_cast<const QUOR_MTD_PART_REGION *>(pArg));
    case MEMMODIFYFISENTRY:
        return SetEntry(fd, d, static_cast<const FIS_ENTRY_UPDATE *>(pArg));
    default:
        // Requests of the single-device driver (mtd_sim_msys.cpp).
        return MsysIoctl(fd, szDev, ulRequest, pArg);
    }
}

bool CountFault(int fd, const char *szDev, const char *szOp) {
    const Device d(szDev, kStateName);
    return d.Emulates(fd) && Fault(d, szOp);
}

ssize_t Read(int fd, const char *szDev, void *pBuf, std::size_t cbCount) {
    const Device d(szDev, kStateName);
    if (!d.Emulates(fd))
        return ::read(fd, pBuf, cbCount);
    bool blFlip = false;
    if (Fault(d, "read", &blFlip))
        return Fail(EIO);
    ssize_t r = ::read(fd, pBuf, cbCount);
    if (r > 0 && blFlip)
        static_cast<unsigned char *>(pBuf)[0] ^= 0xFF;
    return r;
}

ssize_t Write(int fd, const char *szDev, const void *pBuf, std::size_t cbCount) {
    const Device d(szDev, kStateName);
    if (!d.Emulates(fd))
        return ::write(fd, pBuf, cbCount);
    if (Fault(d, "write"))
        return Fail(EIO);
    std::uint64_t size = 0;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || !FileSize(fd, size))
        return -1;
    std::uint64_t off = static_cast<std::uint64_t>(pos);
    if (cbCount == 0)
        return 0;
    if (off >= size)
        return Fail(ENOSPC);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cbCount, size - off));
    // The descriptor may be write-only: the old bytes are read through the path.
    qlibc::unique_fd rd(::open(szDev, O_RDONLY | O_CLOEXEC));
    static std::vector<unsigned char> old;
    old.resize(n);
    if (!rd || !PreadAll(rd.get(), old.data(), n, off))
        return Fail(EIO);
    AndInto(old.data(), static_cast<const unsigned char *>(pBuf), n);
    if (!PwriteAll(fd, old.data(), n, off) || !Share(rd.get(), d, off, n))
        return Fail(EIO);
    Wear(d, "write", off, n);
    if (::lseek(fd, static_cast<off_t>(off + n), SEEK_SET) < 0)
        return -1;
    return static_cast<ssize_t>(n);
}

void ResetCounters() {
    OpCounters().Reset();
}

} // namespace quor::mtdsim
