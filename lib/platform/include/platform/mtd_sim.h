// The flash stand-in: emulation of the MTD requests on a regular file that has
// a state file "mtd.sim" beside it. Internal to the MTD access code (and its
// tests). The state file's keys are described in docs/flash-stand-in.md.
#ifndef QUOR_MTD_SIM_H
#define QUOR_MTD_SIM_H

#include <cstddef>
#include <sys/types.h>

namespace quor::mtdsim {

// Issues the request on the open device: emulated when the descriptor is a
// regular file with "mtd.sim" beside szDev, else the real ioctl. Answers as
// ioctl(2) does (-1 with errno set on failure).
int Ioctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg);

// Byte I/O on the open device, emulated or plain read(2)/write(2).
ssize_t Read(int fd, const char *szDev, void *pBuf, std::size_t cbCount);
ssize_t Write(int fd, const char *szDev, const void *pBuf, std::size_t cbCount);

// Forgets the operation counters (they count from the start of the process).
void ResetCounters();

} // namespace quor::mtdsim

#endif
