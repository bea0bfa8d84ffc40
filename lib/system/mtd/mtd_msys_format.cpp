// Formats the single-device flash for a number of units.
#include <cstdint>

#include "platform/mtd_sim.h"
#include "quor/mtd.h"

extern "C" int QUORMTDMSysFormat(int fd, const char *szDev, uint32_t ulUnits) {
    // The unit count goes by value.
    const std::uintptr_t units = ulUnits;
    return quor::mtdsim::Ioctl(fd, szDev, MEMMSYSFORMAT, reinterpret_cast<void *>(units));
}
