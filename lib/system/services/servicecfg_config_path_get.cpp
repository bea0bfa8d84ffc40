// The path of one layer file of a service.
#include <cstring>

#include "qlibc/cxx.hpp"
#include "servicecfg_internal.hpp"

extern "C" int QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_TYPE type, const char *szServ,
                                           char *szPath, int cbPath) {
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARG("((void *)0) != szServ");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szPath == nullptr) {
        SERVICECFG_BAD_ARG("((void *)0) != szPath");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (cbPath < 1) {
        SERVICECFG_BAD_ARG("0 < cbPath");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // A service is named by a file name: a name with a slash would point
    // outside the layer's directory. An empty name gives ".cfg", which lies
    // inside it.
    if (std::strchr(szServ, '/') != nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    bool blFits = false;
    switch (type) {
    case SERVICECFG_CONFIG_DEFAULT:
        blFits = qlibc::format_to(szPath, cbPath, SERVICECFG_DEFAULT_PATH_FMT, szServ);
        break;
    case SERVICECFG_CONFIG_OVERRIDE:
        blFits = qlibc::format_to(szPath, cbPath, SERVICECFG_OVERRIDE_PATH_FMT, szServ);
        break;
    case SERVICECFG_CONFIG_RUNTIME:
        blFits = qlibc::format_to(szPath, cbPath, SERVICECFG_RUNTIME_PATH_FMT, szServ);
        break;
    default:
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // A path cut to fit would name another file.
    if (!blFits) {
        szPath[0] = '\0';
        QLIBC_ERROR(QLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
