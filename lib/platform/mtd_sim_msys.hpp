// The flash stand-in's part for the single-device driver (requests 'M' 24 to
// 26). Internal to the stand-in.
#ifndef QUOR_MTD_SIM_MSYS_HPP
#define QUOR_MTD_SIM_MSYS_HPP

namespace quor::mtdsim {

// Answers the single-device requests on an emulated device; ENOTTY for any
// other request.
int MsysIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg);

// Counts one operation OP on the emulated device (trace line included); true
// when the state file asks it to fail. False for a device that is not
// emulated.
bool CountFault(int fd, const char *szDev, const char *szOp);

} // namespace quor::mtdsim

#endif
