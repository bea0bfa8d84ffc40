// The block device of the system partition.
#include <cstdio>

#include "qlibc/conf.h"
#include "qlibc/log.h"
#include "quor/disk.h"

extern "C" int QUORDiskSysDevicePathGet(char *szDevPath, size_t cbDevPath) {
    const int blRaid = QLIBCConfSupportRaid();
    if (szDevPath == nullptr || cbDevPath == 0) {
        QLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // Cut to the buffer, as callers size it for the longest name.
    if (blRaid)
        std::snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
    else
        std::snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
    return 0;
}
