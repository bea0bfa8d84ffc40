// Whether a service belongs to an installed package.
#include <cstring>

#include "qlibc/log.h"
#include "quor/service.h"
#include "quor/servicecfg.h"

extern "C" int QUORServiceIsPackage(const char *szService) {
    if (szService == nullptr) {
        QLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    char szValue[32] = "";
    // Only a lookup result of exactly 1 counts as found, and only the exact lowercase text "yes"
    // makes the service a package.
    if (QUORServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) != 1)
        return 0;
    return std::strcmp(szValue, "yes") == 0 ? 1 : 0;
}
