// Whether a service is enabled: started or paused.
#include "qlibc/log.h"
#include "quor/service.h"
#include "quor/servicecfg.h"

extern "C" int QUORServiceIsEnabled(const char *szService) {
    if (szService == nullptr) {
        QLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // A started or paused service counts as enabled; any other run key, or a failed lookup, gives
    // 0, as a null name does.
    SERVICE_RUNKEY runkey = 0;
    if (QUORServiceCfgServiceRunkeyGet(szService, &runkey) < 0)
        return 0;
    return runkey == SERVICE_RUNKEY_START || runkey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
