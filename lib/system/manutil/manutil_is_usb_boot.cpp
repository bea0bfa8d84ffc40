// Whether the system booted from its USB boot device.
#include <cstdio>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/manutil.h"

// Answers 1 only when the indicator file opens and its first token parses as a nonzero integer;
// every failure counts as not booted from USB.
extern "C" int QUORManutilIsUsbBoot(void) {
    qlibc::unique_file f(std::fopen(QUOR_USB_BOOT_INDICATOR, "re"));
    if (!f) {
        QLOG_AT(LOG_ERR, __FILE_NAME__, __LINE__, "failed to open %s", QUOR_USB_BOOT_INDICATOR);
        return 0;
    }
    int iValue = 0;
    int n = std::fscanf(f.get(), "%d", &iValue);
    // EOF means an empty file or a read error before any conversion.
    if (n == EOF) {
        QLOG_ERR("fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    return (n == 1 && iValue != 0) ? 1 : 0;
}
