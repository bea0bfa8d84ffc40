// Checks a boot partition against its checksum file.
#include "boot/boot_images.h"
#include "qlibc/log.h"
#include "quor/checksum.h"

extern "C" int QUORBootVerifyPatch(const char *szDir) {
    if (QUORChecksumFileVerify(szDir) != 0) {
        QLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}
