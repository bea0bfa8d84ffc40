// The BIOS driver stand-in: answers the requests of /dev/quorbios from a state
// file "quorbios.sim" beside the device when the opened device is a regular
// file. Internal to the hardware code (and its tests). The state file's keys
// are described in docs/bios-stand-in.md.
#ifndef QUOR_BIOS_SIM_H
#define QUOR_BIOS_SIM_H

namespace quor::biossim {

// Issues the request on the open device: answered from the state when the
// descriptor is a regular file with "quorbios.sim" beside szDev, else the real
// ioctl. Answers as ioctl(2) does (-1 with errno set on failure).
int Ioctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg);

// Forgets the request counters (they count from the start of the process).
void ResetCounters();

} // namespace quor::biossim

#endif
