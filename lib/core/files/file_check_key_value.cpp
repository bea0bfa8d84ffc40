// Compares a key's value in a key=value file with an expected text, ignoring ASCII case.
#include <strings.h>

#include "qlibc/file.h"
#include "qlibc/log.h"

extern "C" int QLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpect,
                                      int iDefault) {
    if (szPath == nullptr || szKey == nullptr || szExpect == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    char szValue[512] = {};
    int iRet = QLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof szValue, 0);
    if (iRet == -1) {
        QLOG_DEBUG("QLIBCFileGetKeyValue(%s) failed " QLIBC_ERRFMT, szKey, QLIBC_ERRARGS);
        return 0;
    }
    if (iRet == 0)
        return iDefault;
    return ::strcasecmp(szValue, szExpect) == 0 ? 1 : 0;
}
