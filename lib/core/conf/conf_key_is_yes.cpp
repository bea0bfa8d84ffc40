// Whether a platform key's value is "yes", in any letter case.
#include <strings.h>

#include "qlibc/conf.h"
#include "qlibc/file.h"

extern "C" int QLIBCConfKeyIsYes(const char *szKey) {
    if (szKey == nullptr)
        return 0;
    // Five bytes: any value longer than four characters is not yes.
    char szValue[5] = {};
    if (QLIBCFileGetKeyValue(QLIBC_CONF_DEFAULTS, szKey, szValue, sizeof szValue, 0) == -1)
        return 0;
    return ::strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
