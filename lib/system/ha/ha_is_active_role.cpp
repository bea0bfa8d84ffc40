// Whether this node holds the active role of a high-availability pair.
#include "qlibc/file.h"
#include "quor/ha.h"

extern "C" int QUORHAIsActiveRole(void) {
    return QUORHAIsRunning() == 1 && QLIBCFileExist(HA_ACTIVE_ROLE_MARKER) ? 1 : 0;
}
