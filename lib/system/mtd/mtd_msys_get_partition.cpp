// Reads the single-device flash's eight partitions back from its driver.
#include "platform/mtd_sim.h"
#include "quor/mtd.h"

extern "C" int QUORMTDMSysGetPartition(int fd, const char *szDev, uint32_t *pulPairs) {
    return quor::mtdsim::Ioctl(fd, szDev, MEMMSYSGETPARTITION, pulPairs);
}
