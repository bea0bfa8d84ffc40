// Update hooks (-k pre, -k post): the shipped tables and the runner that
// gives each applicable row a child process of its own.
#include "modes/updater_hook.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "qlibc/file.h"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "common/updater.h"

namespace {

// The key=value file whose "buildnumber" key gives the installed build that every hook row is
// compared with.
constexpr const char kVersionFile[] = "/etc.defaults/VERSION";

// The installed build; 0 when it cannot be read or is not a number.
uint32_t InstalledBuild() {
    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        QLOG_ERR("Failed to get buildnum from %s", kVersionFile);
        return 0;
    }
    // Digits are read in base 10 up to the first other character. A value with no leading digits
    // gives 0, and with nBuild 0 every row with a nonzero nVersion passes the nVersion >= nBuild
    // test and runs.
    return static_cast<uint32_t>(std::strtol(szBuild, nullptr, 10));
}

} // namespace

extern "C" int UPDTPreHookNoop(void) {
    return 0;
}

extern "C" int UPDTPostHookNoop(void) {
    return 0;
}

// Each table ends at its first row whose action is null. The single real row has nVersion 0, so it
// runs on every build.
const UPDT_HOOK gPreHooks[] = {
    {0, UPDTPreHookNoop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gPostHooks[] = {
    {0, UPDTPostHookNoop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

extern "C" int UPDTHookForkRun(int (*pfnAction)(void)) {
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        QLOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // The child leaves without the parent's exit handlers and buffers.
        ::_exit(pfnAction != nullptr ? pfnAction() : -1);
    }
    // The wait is retried on EINTR, so a signal that reaches the parent does not lose the child's
    // status.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        QLOG_ERR("waitpid failed, errno=%d", errno);
        return -1;
    }
    // A crash is a failure, never a success.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    // Only the low 8 bits of the action's value survive the child's exit. An action returning -1
    // is seen here as 255.
    return WEXITSTATUS(status);
}

extern "C" int UPDTHookExec(const UPDT_HOOK *pHook, uint32_t nBuild) {
    if (pHook == nullptr) {
        QLOG_ERR("bad parameter");
        return -1;
    }
    int iRet;
    // A row with nVersion 3000 runs on installed build 2900 or 3000 and is skipped, counting as
    // success, on 3100.
    if (pHook->nVersion == 0) {
        iRet = UPDTHookForkRun(pHook->pfnAction);
    } else if (pHook->nVersion >= nBuild) {
        QLOG_ERR("execute hook action for version: %d", static_cast<int>(pHook->nVersion));
        iRet = UPDTHookForkRun(pHook->pfnAction);
    } else {
        return 0;
    }
    if (iRet != 0) {
        QLOG_ERR("failed to execute action: %d", static_cast<int>(pHook->nVersion));
        return iRet;
    }
    return 0;
}

extern "C" int UPDTRunHookTable(int blPreHook, const UPDT_HOOK *pTable) {
    // The build is read even for a null or empty table.
    uint32_t nBuild = InstalledBuild();
    if (pTable == nullptr)
        return 0;
    for (const UPDT_HOOK *pRow = pTable; pRow->pfnAction != nullptr; ++pRow) {
        int iRet = UPDTHookExec(pRow, nBuild);
        if (iRet == 0)
            continue;
        // A pre-hook's failure stops the run only for a hard row; a soft pre-hook's failure is
        // passed over without a log line. Post-hook failures are logged and the loop goes on, so
        // only a hard pre-hook can make this return nonzero.
        if (blPreHook == 1) {
            if (pRow->nType == UPDT_HOOK_HARD) {
                QLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", iRet);
                return iRet;
            }
        } else {
            QLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(pRow->nVersion),
                     iRet);
        }
    }
    return 0;
}

extern "C" int UPDTRunHooks(int blPreHook) {
    return UPDTRunHookTable(blPreHook, blPreHook == 1 ? gPreHooks : gPostHooks);
}
