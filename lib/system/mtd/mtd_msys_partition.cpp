// Cuts the single-device flash into its eight partitions.
#include <cstdint>

#include "platform/mtd_sim.h"
#include "quor/mtd.h"

extern "C" int QUORMTDMSysPartition(int fd, const char *szDev, const uint32_t *pulUnits) {
    // The driver takes the address of eight unit counts.
    std::uint32_t counts[QUOR_MSYS_PARTITIONS];
    for (int k = 0; k < QUOR_MSYS_PARTITIONS; ++k)
        counts[k] = pulUnits[k];
    return quor::mtdsim::Ioctl(fd, szDev, MEMMSYSPARTITION, counts);
}
