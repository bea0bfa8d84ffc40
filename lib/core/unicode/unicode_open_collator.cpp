// The process-wide collator, opened on first use.
#include <mutex>

#include "qlibc/log.h"
#include "qlibc/unicode_icu.h"

namespace {
// Opened on first use and kept until the process ends.
UCollator *gpCollator = nullptr;
std::mutex gCollatorMutex;
} // namespace

extern "C" UCollator *QLIBCUnicodeOpenCollator(void) {
    std::lock_guard<std::mutex> lock(gCollatorMutex);
    if (gpCollator != nullptr)
        return gpCollator;
    UErrorCode status = U_ZERO_ERROR;
    gpCollator = ucol_open("", &status);
    if (gpCollator == nullptr)
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
    return gpCollator;
}
