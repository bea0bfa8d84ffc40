// Reads the BIOS clock.
#include "platform/bios_sim.h"
#include "quor/hw.h"

extern "C" int QUORBiosGetClock(int fd, BIOS_RTC_TIME *pTime) {
    return quor::biossim::Ioctl(fd, QUOR_BIOS_DEVICE, BIOS_IOC_RTC_GET, pTime);
}
