// The BIOS driver stand-in. The device is emulated when its descriptor is a
// regular file and a state file "quorbios.sim" lies in the same directory as
// the device path; anything else gets the real ioctl.
//
// The clock request answers the time of the state file's "rtc" key; every
// request taken is appended as one text line to the file of the "record" key,
// so that a test can read back exactly what the driver was given; the key
// "fail.<request>" makes chosen requests fail with EIO. See
// docs/bios-stand-in.md.
#include "platform/bios_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "abi/bios.h"
#include "state_file.hpp"

namespace quor::biossim {
namespace {

constexpr const char kStateName[] = "quorbios.sim";

struct Device {
    std::string statePath;
    std::string stateDir;
};

std::map<std::string, unsigned long long> &Counters() {
    static std::map<std::string, unsigned long long> counters;
    return counters;
}

bool Detect(int fd, const char *szDev, Device &out) {
    platform::StateFileBeside where;
    if (!platform::FindStateFile(fd, szDev, kStateName, where))
        return false;
    out.stateDir = std::move(where.stateDir);
    out.statePath = std::move(where.statePath);
    return true;
}

bool Get(const Device &d, const char *szKey, std::string &value) {
    char buf[4096];
    if (QLIBCFileGetKeyValue(d.statePath.c_str(), szKey, buf, sizeof buf, 0) <= 0)
        return false;
    value = buf;
    return true;
}

// True when the key lists k among its comma-separated numbers.
bool Lists(const Device &d, const std::string &key, unsigned long long k) {
    std::string text;
    if (!Get(d, key.c_str(), text))
        return false;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? comma : comma - pos);
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(item.c_str(), &end, 0);
        if (errno == 0 && end != item.c_str() && *end == '\0' && v == k)
            return true;
        if (comma == std::string::npos)
            return false;
        pos = comma + 1;
    }
}

// Counts one request; true when the state file asks it to fail.
bool Fault(const Device &d, const char *szOp) {
    unsigned long long k = ++Counters()[d.statePath + "|" + szOp];
    return Lists(d, std::string("fail.") + szOp, k);
}

std::string Hex(const void *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0x0F];
    }
    return out;
}

// Appends one line to the record file; false when it cannot be written.
bool Record(const Device &d, const std::string &line) {
    std::string path;
    if (!Get(d, "record", path) || path.empty())
        return true;
    if (path[0] != '/')
        path = d.stateDir + "/" + path;
    qlibc::unique_fd f(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    std::string text = line + "\n";
    return f && ::write(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int Fail(int e) {
    errno = e;
    return -1;
}

int Command(const Device &d, const BIOS_COMMAND *pCmd) {
    if (Fault(d, "command"))
        return Fail(EIO);
    char head[64];
    std::snprintf(head, sizeof head,
                  "command code=0x%04X length=%d data=", static_cast<unsigned>(pCmd->ulCode),
                  static_cast<int>(pCmd->nLength));
    return Record(d, head + Hex(pCmd->szData, sizeof pCmd->szData)) ? 0 : Fail(EIO);
}

int RtcGet(const Device &d, BIOS_RTC_TIME *pTime) {
    if (Fault(d, "rtc"))
        return Fail(EIO);
    std::string text;
    unsigned h = 0, m = 0, s = 0;
    char tail = 0;
    if (!Get(d, "rtc", text) || std::sscanf(text.c_str(), "%u:%u:%u%c", &h, &m, &s, &tail) != 3 ||
        h > 255 || m > 255 || s > 255)
        return Fail(EIO);
    std::memset(pTime, 0, sizeof *pTime);
    pTime->ucSecond = static_cast<unsigned char>(s);
    pTime->ucMinute = static_cast<unsigned char>(m);
    pTime->ucHour = static_cast<unsigned char>(h);
    return Record(d, "rtc") ? 0 : Fail(EIO);
}

int PowerOnSet(const Device &d, const AUTO_POWERON_SCHEDULE *pSchedule) {
    if (Fault(d, "poweron"))
        return Fail(EIO);
    char head[64];
    std::snprintf(head, sizeof head,
                  "poweron count=%d enabled=%d entries=", static_cast<int>(pSchedule->nCount),
                  static_cast<int>(pSchedule->blEnabled));
    return Record(d, head + Hex(pSchedule->rgEntry, sizeof pSchedule->rgEntry)) ? 0 : Fail(EIO);
}

} // namespace

int Ioctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg) {
    Device d;
    if (!Detect(fd, szDev, d))
        return ::ioctl(fd, ulRequest, pArg);
    if (pArg == nullptr)
        return Fail(EFAULT);
    switch (ulRequest) {
    case BIOS_IOC_COMMAND:
        return Command(d, static_cast<const BIOS_COMMAND *>(pArg));
    case BIOS_IOC_RTC_GET:
        return RtcGet(d, static_cast<BIOS_RTC_TIME *>(pArg));
    case BIOS_IOC_AUTO_POWERON_SET:
        return PowerOnSet(d, static_cast<const AUTO_POWERON_SCHEDULE *>(pArg));
    default:
        return Fail(ENOTTY);
    }
}

void ResetCounters() {
    Counters().clear();
}

} // namespace quor::biossim
