// One hardware command, by its 16-bit code: over the controller on the second
// serial port where the platform has one, else through the BIOS driver.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/bios_sim.h"
#include "qlibc/conf.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "qlibc/misc.h"
#include "qlibc/proc.h"
#include "quor/hw.h"

namespace {

// The bytes the controller takes for a command, and how long to wait before
// sending them.
struct SerialCommand {
    std::uint16_t usCode;
    const char *szBytes;
    std::size_t cbBytes;
    useconds_t usWait;
};

constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 1, 0},   {0x4003, "5", 1, 0},       {0x5100, "B", 1, 0},
    {0x5101, "@", 1, 0},   {0x5102, "A", 1, 0},       {0x5200, "8", 1, 0},
    {0x5201, ":", 1, 0},   {0x5202, ";", 1, 0},       {0x5203, "7", 1, 0},
    {0x5204, "9", 1, 0},   {0x5205, "LA1", 3, 0},     {0x5206, "LA2", 3, 0},
    {0x5207, "LA3", 3, 0}, {0x5301, "3", 1, 1200000}, {0x5302, "2", 1, 600000},
    {0x5400, "1", 1, 0},   {0x5500, "q", 1, 0},       {0x5600, "p", 1, 0},
    {0x5700, "s", 1, 0},   {0x5701, "r", 1, 0},       {0x5800, "u", 1, 0},
    {0x5801, "t", 1, 0},
};

SerialCommand LookUp(int iCode) {
    for (const SerialCommand &c : kSerialCommands)
        if (static_cast<int>(c.usCode) == iCode)
            return c;
    switch ((iCode >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {0, "8", 1, 0};
    case 0x09:
    case 0x11:
        return {0, ";", 1, 0};
    default:
        return {0, "\0", 1, 0};
    }
}

int SendSerial(int iCode) {
    const SerialCommand cmd = LookUp(iCode);
    if (cmd.usWait != 0)
        ::usleep(cmd.usWait);
    qlibc::unique_fd fd(::open(QUOR_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        QLOG_TEXT(LOG_ERR, "open uart2 error, error=(%d)%s", e, std::strerror(e));
        return -1;
    }
    if (QLIBCUartSetup(fd.get()) != 0)
        return -1;
    // The write is made here rather than through QLIBCProcWrite, which gives
    // errno back as it found it: the log line names the write's own error.
    ssize_t n = -1;
    int e = 0;
    for (int i = 0; i < 3; ++i) {
        n = ::write(fd.get(), cmd.szBytes, cmd.cbBytes);
        e = errno;
        if (n != -1 || e != EINTR)
            break;
    }
    if (n == static_cast<ssize_t>(cmd.cbBytes))
        return 0;
    // A command cut short is not the command: it counts as not sent.
    if (n >= 0)
        e = EIO;
    QLOG_TEXT(LOG_ERR, "write to uart2 error, error=(%d)%s", e, std::strerror(e));
    return -1;
}

int SendBios(int iCode, int iLength, const void *pData) {
    BIOS_COMMAND cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.ulCode = static_cast<std::uint32_t>(iCode);
    cmd.nLength = iLength;
    if (pData != nullptr) {
        const char *src = static_cast<const char *>(pData);
        const std::size_t cbMax =
            std::min<std::size_t>(static_cast<std::size_t>(iLength), sizeof cmd.szData - 1);
        for (std::size_t i = 0; i < cbMax && src[i] != '\0'; ++i)
            cmd.szData[i] = src[i];
    }
    qlibc::unique_fd fd(QUORBiosOpen());
    if (!fd)
        return -1;
    return quor::biossim::Ioctl(fd.get(), QUOR_BIOS_DEVICE, BIOS_IOC_COMMAND, &cmd) == 0 ? 0 : -1;
}

} // namespace

extern "C" int QUORHWCommandSend(int iCode, int iLength, const void *pData) {
    if (iLength != 0 && pData == nullptr)
        return -1;
    const int blSerial = QLIBCConfSupportUart2();
    // A negative length is a caller's fault, never a command sent.
    if (iLength < 0)
        return -1;
    return blSerial ? SendSerial(iCode) : SendBios(iCode, iLength, pData);
}
