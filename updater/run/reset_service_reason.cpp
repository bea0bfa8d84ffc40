// The failure end's reset of the start reason "qom-upgrade": package
// services that were to start because of the upgrade lose that reason.
#include "qlibc/cxx.hpp"
#include "qlibc/list.h"
#include "qlibc/log.h"
#include "quor/service.h"
#include "quor/servicecfg.h"
#include "run/update_run.h"

namespace {
constexpr const char kUpgradeReason[] = "qom-upgrade";
} // namespace

extern "C" void UPDTResetServiceReason(void) {
    // Both lists are allocated before either is checked, and the guard below runs on every return,
    // including the allocation failure.
    QLIBCSZLIST *pServices = QLIBCSzListAlloc(1024);
    QLIBCSZLIST *pReasons = QLIBCSzListAlloc(1024);
    qlibc::scope_exit freeLists([&] {
        QLIBCSzListFree(pServices);
        QLIBCSzListFree(pReasons);
    });
    if (pServices == nullptr || pReasons == nullptr) {
        QLOG_ERR("Failed to alloc list " QLIBC_ERRFMT, QLIBC_ERRARGS);
        return;
    }
    // The address of the list pointer is passed, so the call may replace pServices; the guard
    // captures by reference and frees whatever list it holds at return.
    if (QUORServiceEnum(&pServices) < 0) {
        QLOG_ERR("Failed to enum service " QLIBC_ERRFMT, QLIBC_ERRARGS);
        return;
    }
    for (int i = 0; i < pServices->nItem; ++i) {
        const char *szService = QLIBCSzListGet(pServices, i);
        if (szService == nullptr || !QUORServiceIsPackage(szService))
            continue;
        // Cleared for each service so that reasons from the previous service do not carry over.
        QLIBCSzListReset(pReasons);
        if (QUORServiceCfgConfigInfoGet(szService, SERVICECFG_INFO_CUSTOM, &pReasons) < 0) {
            QLOG_ERR("Failed to get info of %s " QLIBC_ERRFMT, szService, QLIBC_ERRARGS);
            continue;
        }
        // Only the first matching entry is removed; a second copy of the reason would stay.
        int idx = QLIBCSzListFind(pReasons, kUpgradeReason);
        if (idx < 0)
            continue;
        // Failures are logged and the loop moves on to the next service; the caller gets no
        // result.
        if (QLIBCSzListRemove(pReasons, idx) == nullptr ||
            QUORServiceCfgConfigInfoSet(szService, SERVICECFG_INFO_CUSTOM, pReasons) < 0)
            QLOG_ERR("Failed to reset %s " QLIBC_ERRFMT, szService, QLIBC_ERRARGS);
    }
}
