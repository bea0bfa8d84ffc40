// Start, type and size of a disk partition, read from the partition-table tool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qlibc/cxx.hpp"
#include "qlibc/proc.h"
#include "disk/partition_line.h"
#include "quor/disk.h"

// Runs sfdisk -l -uS -N<iPart> on the disk and parses only its first line: the start sector and
// hex type go to the outputs and the sector count is returned; -1 for bad arguments, a failed run
// or a line of another shape.
extern "C" int64_t RCPartitionConfigs(int iPart, const char *szDisk, uint64_t *pullStart,
                                      uint32_t *puiType) {
    if (iPart <= 0 || szDisk == nullptr || pullStart == nullptr || puiType == nullptr)
        return -1;
    // Both sda and /dev/sda are accepted, since the prefix is dropped here and added back below.
    if (std::strncmp(szDisk, "/dev/", 5) == 0)
        szDisk += 5;
    char szPartArg[64];
    char szDevice[64];
    if (!qlibc::format_to(szPartArg, sizeof szPartArg, "-N%d", iPart) ||
        !qlibc::format_to(szDevice, sizeof szDevice, "/dev/%s", szDisk))
        return -1;

    qlibc::unique_proc_pipe fp(QLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartArg, szDevice,
                                              static_cast<const char *>(nullptr)));
    if (!fp)
        return -1;
    char szLine[256];
    bool blGot = QLIBCProcFgets(szLine, sizeof szLine, fp.get()) != nullptr;
    // Whatever follows the first line is dropped with the close.
    fp.close();
    if (!blGot)
        return -1;

    return quor::ParsePartitionLine(szLine, pullStart, puiType);
}
