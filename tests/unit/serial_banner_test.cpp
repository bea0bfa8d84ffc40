// The program banner and the serial line set-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "temp_files.hpp"
#include "qlibc.h"
#include "qlibc/banner.hpp"

namespace {

using qtest::CaptureStdout;

// Holds one pseudo-terminal pair. slave stays -1 unless posix_openpt, grantpt and unlockpt all
// succeed, so the test checks slave before it relies on the pair.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    // Closes only the descriptors that were opened, the slave before the master.
    ~Pty() {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
};

TEST(UartSetup, FixedModeOnAPseudoTerminal) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    struct termios before;
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    // Turns on modes that the setup must either undo or keep: canonical input, echo and signals in
    // c_lflag; 7 data bits, two stop bits, parity, hardware flow control and HUPCL in c_cflag;
    // extra input and output flags; VMIN of 3; and 115200 baud.
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | CSTOPB | PARENB | CRTSCTS | HUPCL;
    before.c_iflag |= IXON | ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cc[VMIN] = 3;
    ::cfsetispeed(&before, B115200);
    ::cfsetospeed(&before, B115200);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
    // Reads the settings back so that before holds what the pseudo-terminal actually kept, because
    // the later c_iflag and c_oflag comparisons use it.
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(before.c_cflag & CRTSCTS) << "the pseudo-terminal must keep the flag to test";

    EXPECT_EQ(QLIBCUartSetup(pty.slave), 0);
    struct termios after;
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    // The expected result is 9600 baud both ways, 8 data bits with the receiver on and modem lines
    // ignored, no parity, one stop bit and no hardware flow control. Every other c_cflag bit, such
    // as HUPCL, stays. c_lflag is cleared to zero, while c_iflag, c_oflag and VMIN are left as
    // they were.
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(after.c_cflag & CREAD);
    EXPECT_TRUE(after.c_cflag & CLOCAL);
    EXPECT_FALSE(after.c_cflag & PARENB);
    EXPECT_FALSE(after.c_cflag & CSTOPB);
    EXPECT_FALSE(after.c_cflag & CRTSCTS);
    EXPECT_TRUE(after.c_cflag & HUPCL) << "other control bits stay";
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], 3);
}

TEST(UartSetup, NegativeDescriptorAndNonTerminal) {
    // A negative descriptor is refused with -1. A plain file is no terminal, yet it still answers
    // 0.
    EXPECT_EQ(QLIBCUartSetup(-1), -1);
    qtest::TempDir dir;
    int fd = ::open((dir / "plain").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QLIBCUartSetup(fd), 0);
    ::close(fd);
}

TEST(PrintBanner, YearBetweenTheTwoTexts) {
    std::string b2017 = CaptureStdout([] { qlibc::PrintBannerFor("Mar  4 2017"); });
    std::string b1999 = CaptureStdout([] { qlibc::PrintBannerFor("Dec 31 1999"); });
    ASSERT_FALSE(b2017.empty());
    EXPECT_EQ(b2017.back(), '\n');
    EXPECT_EQ(b2017.find('\n'), b2017.size() - 1) << "one line";
    // The year must sit strictly inside the single line. Swapping it for 1999 must give the 1999
    // banner exactly, so the date passed in supplies nothing but the year.
    std::size_t at = b2017.find("2017");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u) << "a text before the year";
    // size > at + 5 means at least two characters follow the four-digit year: some text and the
    // trailing newline.
    EXPECT_GT(b2017.size(), at + 5) << "a text after the year";
    // Only the year differs between two builds.
    std::string swapped = b2017;
    swapped.replace(at, 4, "1999");
    EXPECT_EQ(swapped, b1999);

    // "2017" has no blank, so no year can be cut from it and nothing at all is printed.
    EXPECT_EQ(CaptureStdout([] { qlibc::PrintBannerFor("2017"); }), "") << "a date without a blank";
    // The build date of this program.
    std::string now = CaptureStdout([] { QLIBCPrintBanner(); });
    // __DATE__ has the form "Mmm dd yyyy", so the year starts at index 7. For example, "Mar  4
    // 2017" gives "2017".
    std::string year = std::string(__DATE__).substr(7);
    EXPECT_NE(now.find(year), std::string::npos);
    // Every year here has four digits, so the real banner is as long as the 2017 one.
    EXPECT_EQ(now.size(), b2017.size());
}

} // namespace
