// Checks the recover copy of the update on the system partition.
#include <cstdio>

#include "boot/boot_images.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "common/updater.h"
#include "post/post_action.h"

// Returns 0 when the patch verifies and -1 (logged) otherwise; szRoot is joined directly to
// "/.quor/patch", so a root ending in a slash gives a doubled slash, and a null root or a joined
// path over 1023 characters fails.
extern "C" int UPDTVerifyRecoverPatch(const char *szRoot) {
    char szPath[1024];
    if (szRoot == nullptr ||
        !qlibc::format_to(szPath, sizeof szPath, "%s%s", szRoot, "/.quor/patch")) {
        QLOG_ERR("fail to verify recover patch at %s", szRoot != nullptr ? szRoot : "(null)");
        return -1;
    }
    if (QUORBootVerifyPatch(szPath) != 0) {
        QLOG_ERR("fail to verify recover patch at %s", szPath);
        return -1;
    }
    return 0;
}
