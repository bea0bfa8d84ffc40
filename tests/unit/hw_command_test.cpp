// Hardware commands and the power-on schedule, over both ways the platform
// can have: the BIOS driver (its stand-in answering from a state file) and
// the controller on /dev/ttyS1 (a pseudo-terminal whose master side the test
// reads). Each case runs chrooted in a sandbox root with its own platform
// file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/bios_sim.h"
#include "qlibc/error.h"
#include "quor/hw.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

// A sandbox root with the platform file and a BIOS driver stand-in.
struct HwRoot {
    qtest::Sandbox root;
    // supportuart2 chooses the path. "yes" sends commands over /dev/ttyS1, and "no" sends them to
    // the driver at /dev/quorbios. The empty regular file serves as the device node. quorbios.sim
    // configures the simulated driver, and its record key names the log file that Record reads.
    // Other tests add fail.* and rtc keys.
    explicit HwRoot(bool blUart2, const std::string &sim = "record=bios.log\n") {
        root.WriteFile("etc.defaults/quorinfo.conf",
                       std::string("supportuart2=") + (blUart2 ? "yes" : "no") + "\n");
        root.WriteFile("dev/quorbios", "");
        root.WriteFile("dev/quorbios.sim", sim);
    }
    // This returns every request the simulated driver logged. It is empty when the driver was
    // never used.
    std::string Record() { return qtest::ReadAll(root.HostPath("dev/bios.log")); }
};

// A pseudo-terminal whose slave side the root sees as /dev/ttyS1.
struct Pty {
    int master = -1;
    // /dev/pts is bind-mounted into the root, so the slave node exists there. The link is
    // relative, pts/N, so that it resolves inside the chroot. Failures are EXPECTs, so a broken
    // pty shows up as failures in the later checks.
    explicit Pty(qtest::Sandbox &root) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        // ptsname gives a path such as /dev/pts/3, and only the part after the last slash is kept.
        std::string slave = ::ptsname(master);
        root.Mount("dev/pts", "/dev/pts", "", MS_BIND);
        EXPECT_EQ(::symlink(("pts/" + slave.substr(slave.rfind('/') + 1)).c_str(),
                            root.HostPath("dev/ttyS1").c_str()),
                  0);
    }
    ~Pty() { ::close(master); }
    // What the controller received since the last call.
    std::string Received() const {
        std::string out;
        char buf[256];
        while (true) {
            pollfd p{master, POLLIN, 0};
            // The drain stops after the first 50 ms with nothing to read. Bytes that arrive later
            // land in the next call.
            if (::poll(&p, 1, 50) <= 0)
                break;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// n bytes of zero become 2n '0' hex digits.
std::string ZeroHex(std::size_t n) {
    return std::string(2 * n, '0');
}

// This builds the line the driver logs for one command. The code has four uppercase hex digits,
// the length is decimal, and the data is hex padded with zero bytes up to BIOS_COMMAND_DATA_SIZE.
// For example, code 0x5205 with length 3 and data "616263" pads BIOS_COMMAND_DATA_SIZE - 3 bytes.
std::string CommandLine(unsigned code, int length, const std::string &dataHex = "") {
    char head[64];
    std::snprintf(head, sizeof head, "command code=0x%04X length=%d data=", code, length);
    // dataHex.size() / 2 turns hex digits into a byte count, so dataHex must have an even length.
    return head + dataHex + ZeroHex(BIOS_COMMAND_DATA_SIZE - dataHex.size() / 2) + "\n";
}

struct CodeCase {
    unsigned code;
    std::string bytes; // what the controller receives
};

// Each entry pairs a command code with the exact bytes expected on the serial line. The driver
// test reuses the codes, and there each must appear as one record line with length 0.
const std::vector<CodeCase> kCodes = {
    {0x4002, "4"},
    {0x4003, "5"},
    {0x5100, "B"},
    {0x5101, "@"},
    {0x5102, "A"},
    {0x5200, "8"},
    {0x5201, ":"},
    {0x5202, ";"},
    {0x5203, "7"},
    {0x5204, "9"},
    {0x5205, "LA1"},
    {0x5206, "LA2"},
    {0x5207, "LA3"},
    {0x5302, "2"},
    {0x5400, "1"},
    {0x5500, "q"},
    {0x5600, "p"},
    {0x5700, "s"},
    {0x5701, "r"},
    {0x5800, "u"},
    {0x5801, "t"},
    {0x0812, "8"},
    {0x1000, "8"},
    {0x09FF, ";"},
    {0x1101, ";"},
    {0x5208, std::string(1, '\0')},
    {0x0000, std::string(1, '\0')},
    {0x1200, std::string(1, '\0')},
};

// Each command's bytes are drained before the next one is sent, so every code is checked alone.
TEST(HwCommand, CodesToControllerBytes) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(true);
    Pty pty(hw.root);
    auto r = hw.root.Run([&] {
        for (const CodeCase &c : kCodes) {
            EXPECT_EQ(QUORHWCommandSend(static_cast<int>(c.code), 0, nullptr), 0) << c.code;
            // std::hex makes failure messages show the code in hexadecimal.
            EXPECT_EQ(pty.Received(), c.bytes) << std::hex << c.code;
        }
        // Data never reaches the serial line.
        EXPECT_EQ(QUORHWCommandSend(0x5700, 4, "abcd"), 0);
        EXPECT_EQ(pty.Received(), "s");
        // The line is set up for the controller: 9600 baud, 8N1, raw.
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.master, &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(tio.c_lflag, 0u);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // On a controller platform, command codes never reach the driver.
    EXPECT_EQ(hw.Record(), "") << "the driver is not used where the controller is";
}

// With no serial controller, every code goes to the driver. The record is the concatenation of one
// zero-length line per code, in table order.
TEST(HwCommand, CodesToDriverRecords) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(false);
    auto r = hw.root.Run([&] {
        for (const CodeCase &c : kCodes)
            EXPECT_EQ(QUORHWCommandSend(static_cast<int>(c.code), 0, nullptr), 0) << c.code;
    });
    ASSERT_TRUE(r.ok) << r.Dump();
    std::string expected;
    for (const CodeCase &c : kCodes)
        expected += CommandLine(c.code, 0);
    EXPECT_EQ(hw.Record(), expected);
}

TEST(HwCommand, DataLengthAndFaults) {
    QTEST_NEEDS_ROOT();
    // fail.command=3 makes the driver's third command request fail. The expected record has no
    // line for that request.
    HwRoot hw(false, "record=bios.log\nfail.command=3\n");
    auto r = hw.root.Run([&] {
        // Data stops at its length, at a NUL and at 127 bytes.
        EXPECT_EQ(QUORHWCommandSend(0x5205, 3, "abcdef"), 0);
        // The length is 6, but the copy stops at the NUL, so only "ab" (6162) is recorded. The
        // logged length stays 6.
        EXPECT_EQ(QUORHWCommandSend(0x5206, 6, "ab\0cd"), 0);
        // This request fails and is not recorded, so the record holds three lines, not four.
        EXPECT_EQ(QUORHWCommandSend(0x5207, 1, "x"), -1); // the third request fails
        std::string big(300, 'z');
        // Only 127 of the 300 bytes are copied, "7a" for each 'z', while the length field keeps
        // 300.
        EXPECT_EQ(QUORHWCommandSend(0x5208, 300, big.c_str()), 0);
        // Refused before anything is sent.
        EXPECT_EQ(QUORHWCommandSend(0x5700, 5, nullptr), -1);
        EXPECT_EQ(QUORHWCommandSend(0x5700, -1, "data"), -1);
        EXPECT_EQ(QUORHWCommandSend(0x5700, -1, nullptr), -1);
    });
    ASSERT_TRUE(r.ok) << r.Dump();
    std::string z127;
    for (int i = 0; i < 127; ++i)
        z127 += "7a";
    EXPECT_EQ(hw.Record(), CommandLine(0x5205, 3, "616263") + CommandLine(0x5206, 6, "6162") +
                               CommandLine(0x5208, 300, z127));
}

// Each block uses a fresh root with one device missing. Every case must return -1.
TEST(HwCommand, MissingDevicesFail) {
    QTEST_NEEDS_ROOT();
    {
        HwRoot hw(false);
        ::unlink(hw.root.HostPath("dev/quorbios").c_str());
        auto r = hw.root.Run([] { EXPECT_EQ(QUORHWCommandSend(0x5700, 0, nullptr), -1); });
        EXPECT_TRUE(r.ok) << r.Dump();
    }
    {
        HwRoot hw(true); // no /dev/ttyS1
        auto r = hw.root.Run([] { EXPECT_EQ(QUORHWCommandSend(0x5700, 0, nullptr), -1); });
        EXPECT_TRUE(r.ok) << r.Dump();
        // The log carries errno 2 with its strerror text.
        EXPECT_TRUE(r.Logged(LOG_ERR, "open uart2 error, error=(2)No such file or directory"))
            << r.Dump();
    }
    {
        // A regular file without the state file is handed to the kernel.
        HwRoot hw(false);
        ::unlink(hw.root.HostPath("dev/quorbios.sim").c_str());
        // With quorbios.sim removed, the request goes through the real device control call, and
        // that call fails on the plain file.
        auto r = hw.root.Run([] { EXPECT_EQ(QUORHWCommandSend(0x5700, 0, nullptr), -1); });
        EXPECT_TRUE(r.ok) << r.Dump();
    }
}

// Code 0x5301 must be preceded by a wait of at least 1200 ms before its byte reaches the line.
TEST(HwCommand, WaitBeforeTheLongCommand) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(true);
    Pty pty(hw.root);
    auto r = hw.root.Run([&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(QUORHWCommandSend(0x5301, 0, nullptr), 0);
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(waited, std::chrono::milliseconds(1200));
        EXPECT_EQ(pty.Received(), "3");
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// Makes every write on descriptor fd fail with EIO for the rest of the
// calling process (a seccomp filter); false where filters cannot be set
// (a processor emulator).
bool FailWritesOn(int fd) {
    // The filter loads the system call number and jumps three steps to ALLOW for anything but
    // write. For write it loads the low 32 bits of the first argument. If that equals fd it
    // returns EIO, and otherwise it falls through to ALLOW.
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    // PR_SET_NO_NEW_PRIVS must succeed first. The && stops there if it fails, and the filter is
    // then not installed.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A write to the controller that fails is logged with the write's own error.
TEST(HwCommand, FailedWriteNamesItsError) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(true);
    Pty pty(hw.root);
    auto r = hw.root.Run([&] {
        // The line gets the lowest free descriptor, the one /dev/null gets now.
        int fd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // The filter can only be seen inside the sandbox, so a marker file tells the host side to
        // skip the test.
        if (!FailWritesOn(fd)) {
            qtest::WriteAll("/tmp/no-seccomp", "");
            return;
        }
        EXPECT_EQ(QUORHWCommandSend(0x5700, 0, nullptr), -1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // tmp/no-seccomp is inside the root, so it is reached through HostPath after Run.
    if (::access(hw.root.HostPath("tmp/no-seccomp").c_str(), F_OK) == 0)
        GTEST_SKIP() << "no seccomp filter here (a processor emulator)";
    EXPECT_TRUE(r.Logged(LOG_ERR, "write to uart2 error, error=(5)Input/output error")) << r.Dump();
    // The failing write must leave nothing on the line.
    EXPECT_EQ(pty.Received(), "");
}

// The memset zeroes unused entries and padding, so whole-array byte comparisons in EntriesHex are
// predictable. entries must not hold more than rgEntry can.
AUTO_POWERON_SCHEDULE Schedule(std::vector<AUTO_POWERON_ENTRY> entries, int enabled = 1) {
    AUTO_POWERON_SCHEDULE s;
    std::memset(&s, 0, sizeof s);
    s.nCount = static_cast<int>(entries.size());
    s.blEnabled = enabled;
    for (std::size_t i = 0; i < entries.size(); ++i)
        s.rgEntry[i] = entries[i];
    return s;
}

// This dumps the whole rgEntry array, unused slots included, as lowercase hex. A schedule matches
// only if its zero tail matches too.
std::string EntriesHex(const AUTO_POWERON_SCHEDULE &s) {
    char buf[8];
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s.rgEntry);
    for (std::size_t i = 0; i < sizeof s.rgEntry; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

std::string PowerOnLine(const AUTO_POWERON_SCHEDULE &s) {
    return "poweron count=" + std::to_string(s.nCount) + " enabled=" + std::to_string(s.blEnabled) +
           " entries=" + EntriesHex(s) + "\n";
}

// Each day is one bit counted from Sunday. kSun is bit 0, kMon bit 1, kSat bit 6, 0x04 is Tuesday,
// and 0x7F means every day.
constexpr unsigned char kSun = 0x01, kMon = 0x02, kSat = 0x40;

struct ZoneCase {
    const char *tz;
    AUTO_POWERON_ENTRY local;
    AUTO_POWERON_ENTRY utc;
};

// Entries are {minute, hour, days}. POSIX TZ signs are inverted, so CST-8 is UTC+8. For example,
// 07:30 Monday minus 8 hours is 23:30 Sunday, and the Monday bit moves to Sunday. NST3:30 adds
// 3:30 to 22:45, giving 02:15 the next day, so Saturday becomes Sunday and Monday becomes Tuesday.
// XXX-14 takes 00:00 Sunday back to 10:00 Saturday, wrapping from bit 0 to bit 6.
TEST(HwPowerOn, LocalTimeToUtc) {
    QTEST_NEEDS_ROOT();
    const std::vector<ZoneCase> cases = {
        {"CST-8", {30, 7, kMon}, {30, 23, kSun}},                 // UTC+8: the day before
        {"EST5", {0, 21, kSat}, {0, 2, kSun}},                    // UTC-5: Saturday's day after
        {"IST-5:30", {10, 0, kMon}, {40, 18, kSun}},              // half-hour east, minute borrow
        {"NST3:30", {45, 22, kSat | kMon}, {15, 2, kSun | 0x04}}, // half-hour west, carry
        {"EST5EDT,0/0,J365/25", {0, 21, kSat}, {0, 1, kSun}},     // daylight time all year: UTC-4
        {"UTC0", {5, 12, 0x7F}, {5, 12, 0x7F}},
        {"CST-8", {0, 12, 0x80 | kSun}, {0, 4, kSun}}, // bit 7 is dropped
        {"XXX-14", {0, 0, kSun}, {0, 10, kSat}},       // far east: Sunday is Saturday
    };
    for (const ZoneCase &c : cases) {
        HwRoot hw(false);
        AUTO_POWERON_SCHEDULE in = Schedule({c.local});
        auto r = hw.root.Run([&] {
            ::setenv("TZ", c.tz, 1);
            EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&in), 0) << c.tz;
        });
        ASSERT_TRUE(r.ok) << c.tz << "\n" << r.Dump();
        AUTO_POWERON_SCHEDULE out = Schedule({c.utc});
        // An enabled schedule produces its converted record line and then a zero-length
        // SCHEDULE_ON command.
        EXPECT_EQ(hw.Record(), PowerOnLine(out) + CommandLine(QUOR_HW_CMD_SCHEDULE_ON, 0)) << c.tz;
    }
}

TEST(HwPowerOn, DisabledScheduleIsPassedUnchanged) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(false);
    // Disabled schedules are not converted. Out-of-range entries such as {99, 99, 0xFF} go through
    // byte for byte, followed by SCHEDULE_OFF.
    AUTO_POWERON_SCHEDULE in = Schedule({{30, 7, kMon}, {99, 99, 0xFF}}, 0);
    auto r = hw.root.Run([&] {
        ::setenv("TZ", "CST-8", 1);
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&in), 0);
    });
    ASSERT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(hw.Record(), PowerOnLine(in) + CommandLine(QUOR_HW_CMD_SCHEDULE_OFF, 0));
}

TEST(HwPowerOn, OverSwitchedOnControllerLine) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(true);
    Pty pty(hw.root);
    auto r = hw.root.Run([&] {
        ::setenv("TZ", "UTC0", 1);
        AUTO_POWERON_SCHEDULE on = Schedule({{1, 2, kSun}});
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&on), 0);
        // Here the on and off commands travel over the line. The schedule itself still goes to the
        // driver, so the record holds two schedule lines and no command lines.
        EXPECT_EQ(pty.Received(), "s");
        AUTO_POWERON_SCHEDULE off = Schedule({{1, 2, kSun}}, 0);
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&off), 0);
        EXPECT_EQ(pty.Received(), "r");
    });
    ASSERT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(hw.Record(),
              PowerOnLine(Schedule({{1, 2, kSun}})) + PowerOnLine(Schedule({{1, 2, kSun}}, 0)));
}

// fail.poweron=3 makes the third schedule request fail. That request and the rejected schedules
// after it add nothing to the record.
TEST(HwPowerOn, CountsAndBadEntries) {
    QTEST_NEEDS_ROOT();
    HwRoot hw(false, "record=bios.log\nfail.poweron=3\n");
    AUTO_POWERON_SCHEDULE big = Schedule({});
    for (int i = 0; i < AUTO_POWERON_MAX_ENTRIES; ++i)
        big.rgEntry[i] = {static_cast<unsigned char>(i % 60), 1, kSun};
    // A count of 1000 is recorded as AUTO_POWERON_MAX_ENTRIES. A count of -3 is recorded
    // unchanged, with every entry zeroed: {10, 10, kSun} is not converted.
    big.nCount = 1000;
    AUTO_POWERON_SCHEDULE none = Schedule({{10, 10, kSun}});
    none.nCount = -3;
    auto r = hw.root.Run([&] {
        ::setenv("TZ", "UTC0", 1);
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&big), 0);  // clamped to 100
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&none), 0); // no entries
        AUTO_POWERON_SCHEDULE ok = Schedule({{0, 0, kSun}});
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&ok), -1); // the driver fails
        for (AUTO_POWERON_ENTRY bad :
             {AUTO_POWERON_ENTRY{0, 24, kSun}, AUTO_POWERON_ENTRY{60, 0, kSun},
              AUTO_POWERON_ENTRY{255, 255, kSun}}) {
            // An hour of 24 or more, or a minute of 60 or more, in any entry makes the call return
            // -1 before anything reaches the driver.
            AUTO_POWERON_SCHEDULE s = Schedule({{0, 0, kSun}, bad});
            EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&s), -1);
        }
        EXPECT_EQ(QUORExternalAutoPowerOnHwSet(nullptr), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    });
    ASSERT_TRUE(r.ok) << r.Dump();
    AUTO_POWERON_SCHEDULE bigSent = big;
    bigSent.nCount = AUTO_POWERON_MAX_ENTRIES;
    AUTO_POWERON_SCHEDULE noneSent = Schedule({});
    noneSent.nCount = -3;
    EXPECT_EQ(hw.Record(), PowerOnLine(bigSent) + CommandLine(QUOR_HW_CMD_SCHEDULE_ON, 0) +
                               PowerOnLine(noneSent) + CommandLine(QUOR_HW_CMD_SCHEDULE_ON, 0));
}

TEST(HwPowerOn, ClockRequestOfTheStandIn) {
    QTEST_NEEDS_ROOT();
    // rtc sets the simulated clock. fail.rtc=2 makes the second clock request fail with EIO.
    HwRoot hw(false, "rtc=23:59:10\nfail.rtc=2\n");
    auto r = hw.root.Run([] {
        int fd = QUORBiosOpen();
        ASSERT_GE(fd, 0);
        BIOS_RTC_TIME t;
        // Filling with 0xAA shows that every field, including the four rgOther bytes, is written
        // by the request.
        std::memset(&t, 0xAA, sizeof t);
        ASSERT_EQ(quor::biossim::Ioctl(fd, QUOR_BIOS_DEVICE, BIOS_IOC_RTC_GET, &t), 0);
        EXPECT_EQ(t.ucHour, 23);
        EXPECT_EQ(t.ucMinute, 59);
        EXPECT_EQ(t.ucSecond, 10);
        EXPECT_EQ(t.rgOther[0] | t.rgOther[1] | t.rgOther[2] | t.rgOther[3], 0);
        EXPECT_EQ(quor::biossim::Ioctl(fd, QUOR_BIOS_DEVICE, BIOS_IOC_RTC_GET, &t), -1);
        EXPECT_EQ(errno, EIO);
        ::close(fd);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

} // namespace
