// Whether high availability runs on this machine; a negative answer is kept
// in a marker file for the rest of the boot.
#include "qlibc/file.h"
#include "quor/ha.h"

extern "C" int QUORHAIsRunning(void) {
    if (QLIBCFileExist(HA_RUNNING_MARKER))
        return 1;
    if (QLIBCFileExist(HA_NOT_RUNNING_MARKER))
        return 0;
    if (QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "support_ha", "yes", 0) == 1 &&
        QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "runha", "yes", 0) == 1)
        return 1;
    QLIBCFileTouch(HA_NOT_RUNNING_MARKER);
    return 0;
}
