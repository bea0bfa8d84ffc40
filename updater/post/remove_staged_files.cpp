// Removes the files staged on the volume.
#include <cstdio>
#include <unistd.h>

#include "post/post_action.h"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "common/updater.h"

namespace {
// Must be the very object named in kStagedNames, because the loop below matches it by address.
constexpr const char kPackagesDir[] = "QuorUpgradePackages";
constexpr const char *kStagedNames[] = {"QuorUpgrade.tar", "QuorUpgrade.tar.gz", kPackagesDir,
                                        "QuorUpgradeIndexdb.txz", "QuorUpgradeQuorhdpackImg.txz"};
} // namespace

// Each name is tried under gszVolume and skipped when its path does not fit or nothing is there.
// Failures are only logged, so the remaining names are still tried.
extern "C" void UPDTRemoveStagedFiles(void) {
    for (const char *szName : kStagedNames) {
        char szPath[4096];
        if (!qlibc::format_to(szPath, sizeof szPath, "%s/%s", gszVolume, szName))
            continue;
        if (::access(szPath, F_OK) != 0)
            continue;
        // Pointer identity, not strcmp: only the packages directory is removed recursively.
        if (szName == kPackagesDir) {
            if (QLIBCProcExecl("/bin/rm", "-rf", "--", szPath, nullptr) != 0)
                QLOG_ERR("remove %s fail [%m]", szPath);
        } else if (::unlink(szPath) != 0) {
            QLOG_ERR("unlink %s fail [%m]", szPath);
        }
    }
}
