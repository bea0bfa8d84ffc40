// The service functions that the updater calls, in a build without the JSON
// library (the target build, whose system has none): every call logs that it
// is not available and fails, so nothing is taken for a real answer.
#include "qlibc/error.h"
#include "qlibc/log.h"
#include "quor/service.h"
#include "quor/servicecfg.h"

namespace {

void Unavailable(const char *szFunc) {
    QLOG_ERR("%s is not available in this build", szFunc);
    QLIBC_ERROR(QLIBC_ERR_OPERATION_FAILED);
}

} // namespace

extern "C" int QUORServiceEnum(QLIBCSZLIST **) {
    Unavailable(__func__);
    return -1;
}

extern "C" int QUORServiceIsEnabled(const char *) {
    Unavailable(__func__);
    return 0;
}

extern "C" int QUORServiceIsPackage(const char *) {
    Unavailable(__func__);
    return 0;
}

extern "C" int QUORServiceCfgConfigInfoGet(const char *, SERVICECFG_INFO_TYPE, QLIBCSZLIST **) {
    Unavailable(__func__);
    return -1;
}

extern "C" int QUORServiceCfgConfigInfoSet(const char *, SERVICECFG_INFO_TYPE,
                                           const QLIBCSZLIST *) {
    Unavailable(__func__);
    return -1;
}
