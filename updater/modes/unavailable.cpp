// Modes and steps whose bodies are not part of this build yet. Each one says
// so in the system log and fails: a step that was not done never reports
// success.
#include "qlibc/log.h"
#include "run/updater.h"

#define UPDT_NOT_AVAILABLE(name)                                                                   \
    do {                                                                                           \
        QLOG_ERR("%s is not available in this build", name);                                       \
        return UPDT_ERR_GENERAL;                                                                   \
    } while (0)

extern "C" int UPDTPreUpdateCheck(void) {
    UPDT_NOT_AVAILABLE("UPDTPreUpdateCheck");
}

// The service start-reason reset.
#include "run/update_run.h"

extern "C" void UPDTResetServiceReason(void) {
    QLOG_ERR("%s is not available in this build", "UPDTResetServiceReason");
}
