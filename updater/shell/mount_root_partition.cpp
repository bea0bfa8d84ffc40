// Mounts the system partition at /tmpRoot.
#include <cstring>
#include <string>

#include "common/shell_word.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/volume.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"

extern "C" int UPDTMountRootPartition(const char *szDevPath) {
    int blMounted = 0;
    return UPDTMountRootPartitionHere(szDevPath, &blMounted);
}

extern "C" int UPDTMountRootPartitionHere(const char *szDevPath, int *pblMounted) {
    *pblMounted = 0;
    char szCmd[1024];
    // A device whose quoted name cannot fit the command line is refused
    // before anything is done.
    const std::string quotedDev = updt::Word(szDevPath);
    if (quotedDev.empty() || quotedDev.size() >= sizeof szCmd)
        return -1;

    int ret = updt::ShellExitCode("/bin/mkdir -p '" UPDT_ROOT_MOUNT_POINT "' > /dev/null 2>&1");
    if (ret != 0) {
        QLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return ret;
    }

    FS_INFO *pInfo = nullptr;
    int found = QUORFSInfoGet(UPDT_ROOT_MOUNT_POINT, &pInfo);
    qlibc::scope_exit freeInfo([&] { QUORFSInfoFree(pInfo); });
    if (found == 1 && pInfo != nullptr && std::strcmp(pInfo->szDevice, szDevPath) == 0) {
        QLOG_ERR("already mounted. dev=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT_POINT);
        return 0;
    }

    // Not mounted, mounted from another device, or the lookup failed: mount
    // the system partition (over whatever is there).
    if (!qlibc::format_to(szCmd, sizeof szCmd, "/bin/mount -- %s '%s'", quotedDev.c_str(),
                          UPDT_ROOT_MOUNT_POINT))
        return -1;
    ret = updt::ShellExitCode(szCmd);
    if (ret != 0) {
        QLOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevPath,
                 UPDT_ROOT_MOUNT_POINT);
        return ret;
    }
    *pblMounted = 1;
    return 0;
}
