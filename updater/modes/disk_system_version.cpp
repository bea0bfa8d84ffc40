// The on-disk comparison (-d): may the package in the given directory be
// installed over the system that is on the disk? Used by the install ramdisk;
// the answer is the exit status.
#include "qlibc/log.h"
#include "quor/disk.h"
#include "analysis/analyze.h"
#include "common/updater.h"
#include "common/version.h"
#include "shell/shell.h"
#include "modes/modes.h"

namespace {

// The comparison proper, with the system partition mounted.
int CompareWithMountedSystem() {
    int iErr = 0;
    SYS_VERSION_INFO sys{};
    // A disk without a readable system accepts any package.
    if (UPDTGetSystemInfo(UPDT_ROOT_MOUNT_POINT, &sys, &iErr) != 0)
        return UPDT_OK;

    PATCH_VERSION_INFO patch{};
    iErr = 0;
    if (UPDTGetPatchInfo(gszVolume, &patch, &iErr) != 0)
        return iErr != 0 ? iErr : UPDT_ERR_PATCH_VERSION;

    // Permissive gate: an equal build passes, there is no upgrade path.
    iErr = 0;
    if (UPDTCheckVersion(&sys, &patch, 1, 1, &iErr) != 0)
        return iErr != 0 ? iErr : UPDT_ERR_BUILD_NOT_NEWER;
    return UPDT_OK;
}

} // namespace

extern "C" int UPDTCheckDiskSystemVersion(void) {
    int iResult = UPDT_OK;
    char szDev[32] = {};
    QUORDiskSysDevicePathGet(szDev, sizeof szDev);
    if (UPDTMountRootPartition(szDev) != 0) {
        QLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        iResult = UPDT_ERR_MOUNT_ROOT;
    } else {
        iResult = CompareWithMountedSystem();
    }
    // Released on every path, also after a failed mount.
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return iResult;
}
