// Whether the platform supports dual head; the answer is also remembered across processes by a
// marker file under /tmp.
#include <unistd.h>

#include "qlibc/conf.h"
#include "qlibc/file.h"
#include "qlibc/log.h"

namespace {
int gDualHead = -1; // -1 not yet asked
} // namespace

// The answer is also left for later processes as a marker file.
extern "C" int QLIBCConfSupportDualHead(void) {
    if (gDualHead != -1)
        return gDualHead;
    int iAnswer;
    if (::access(QLIBC_DUAL_HEAD_MARKER, F_OK) == 0) {
        iAnswer = 1;
    } else if (::access(QLIBC_NOT_DUAL_HEAD_MARKER, F_OK) == 0) {
        iAnswer = 0;
    } else {
        iAnswer =
            QLIBCFileCheckKeyValue(QLIBC_CONF_DEFAULTS, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = iAnswer ? QLIBC_DUAL_HEAD_MARKER : QLIBC_NOT_DUAL_HEAD_MARKER;
        if (QLIBCFileTouch(szMarker) != 0)
            QLOG_ERR("Failed to touch '%s'", szMarker);
    }
    gDualHead = iAnswer;
    return iAnswer;
}
