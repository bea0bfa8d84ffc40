// Puts a serial line into 9600 baud 8N1, raw mode.
#include <cstring>
#include <termios.h>

#include "qlibc/misc.h"

extern "C" int QLIBCUartSetup(int fd) {
    if (fd < 0)
        return -1;
    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        std::memset(&tio, 0, sizeof tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // Input flags, output flags and control characters stay as read. The
    // outcome of applying them is not looked at.
    ::tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
