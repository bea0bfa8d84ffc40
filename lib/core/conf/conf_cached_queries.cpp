// Platform capability queries whose answers are worked out once per process (USB vantage, RAID,
// second serial port).
#include <cstring>

#include "qlibc/conf.h"
#include "qlibc/file.h"

// Answers computed on first use and kept for the life of the process.
namespace {
struct CachedAnswer {
    int blComputed = 0;
    int blAnswer = 0;
};
CachedAnswer gUsbvantage;
CachedAnswer gSupportRaid;
CachedAnswer gSupportUart2;

int KeyIsYesOnce(CachedAnswer &cache, const char *szKey) {
    if (!cache.blComputed) {
        cache.blComputed = 1;
        cache.blAnswer = QLIBCConfKeyIsYes(szKey);
    }
    return cache.blAnswer;
}
} // namespace

extern "C" int QLIBCConfIsUsbvantage(void) {
    return KeyIsYesOnce(gUsbvantage, "usbvantage");
}

extern "C" int QLIBCConfSupportRaid(void) {
    return KeyIsYesOnce(gSupportRaid, "supportraid");
}

// Only the lower-case "yes" counts here.
extern "C" int QLIBCConfSupportUart2(void) {
    if (!gSupportUart2.blComputed) {
        gSupportUart2.blComputed = 1;
        char szValue[512] = {};
        if (QLIBCFileGetKeyValue(QLIBC_CONF_DEFAULTS, "supportuart2", szValue, sizeof szValue, 0) >
                0 &&
            std::strcmp(szValue, "yes") == 0)
            gSupportUart2.blAnswer = 1;
    }
    return gSupportUart2.blAnswer;
}
