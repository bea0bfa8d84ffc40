// The run state of a service from its auto_start and pause members.
#include <strings.h>

#include "servicecfg_internal.hpp"

extern "C" int QUORServiceCfgServiceRunkeyGet(const char *szServ, SERVICE_RUNKEY *pRunkey) {
    if (szServ == nullptr || pRunkey == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Room for five characters: longer values are compared by their start.
    char szAutoStart[6] = "";
    char szPause[6] = "";
    if (QUORServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof szAutoStart) <= 0)
        return -1;
    if (QUORServiceCfgStringValueGet(szServ, "pause", szPause, sizeof szPause) < 0)
        return -1;
    if (::strcasecmp(szAutoStart, "yes") == 0) {
        *pRunkey = ::strcasecmp(szPause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
    } else if (::strcasecmp(szAutoStart, "no") == 0) {
        *pRunkey = SERVICE_RUNKEY_STOP;
    } else if (::strcasecmp(szAutoStart, "pause") == 0) {
        *pRunkey = SERVICE_RUNKEY_PAUSE;
    } else {
        QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
