// Byte reads and writes on an MTD device; an emulated device behaves like flash.
#include "platform/mtd_sim.h"
#include "quor/mtd.h"

extern "C" ssize_t QUORMTDRead(int fd, const char *szDev, void *pBuf, size_t cbCount) {
    return quor::mtdsim::Read(fd, szDev, pBuf, cbCount);
}

extern "C" ssize_t QUORMTDWrite(int fd, const char *szDev, const void *pBuf, size_t cbCount) {
    return quor::mtdsim::Write(fd, szDev, pBuf, cbCount);
}
