// Reads the command line, sets the run state and starts the update run or the side mode it asks
// for.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/progress.h"
#include "run/run_lock.h"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor.h"
#include "common/updater.h"
#include "modes/modes.h"
#include "modes/updater_hook.h"
#include "post/post_action.h"
#include "run/update_run.h"

// The run state that this file sets from the command line (gszVolume,
// gszLang, gszArgv0, gblGroupUpdate, gblEmmcBoot, gblNetInstall) is declared
// in common/updater.h and defined beside it in common/run_state.cpp, so that
// the folders that read it link down to the ground, never up to run/.
// This comment holds the place of the seven definitions that stood here:
// the log lines of this file carry their line numbers, and those numbers stay
// as they were.

namespace {

constexpr const char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char kDisableNcqScript[] = "/usr/quor/etc/rc.d/J30DisableNCQ.sh";

void PrintHelp() {
    QLIBCPrintBanner();
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(" -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to "
         "QuorUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
}

struct Flags {
    bool blPreCheck = false;
    bool blOnDisk = false;
    bool blRecoverCheck = false;
    bool blPreHook = false;
    bool blPostHook = false;
    char szRoot[32] = {};
};

int RecoverPatchCheck(const char *szRoot) {
    return UPDTVerifyRecoverPatch(szRoot);
}

// The update run and the on-disk comparison mount /tmpRoot and write the
// run's fixed files: they take the run lock first, and hold it until the
// program ends. A pass refused here has written nothing (no progress, which
// would overwrite the running pass's own) and returns at once.
bool TakeRunLock(qlibc::unique_fd &lock) {
    lock.reset(UPDTTakeRunLock());
    return static_cast<bool>(lock);
}

} // namespace

extern "C" int UPDTMain(int argc, char *argv[]) {
    UPDT_RUN_OPTIONS run{};
    // A parent that ignores SIGCHLD passes that on: the children this run
    // waits for would be collected by the kernel, and their failures lost.
    ::signal(SIGCHLD, SIG_DFL);
    run.szProgramPath = (argc > 0) ? argv[0] : nullptr;
    Flags flags;

    run.blUsbBoot = QUORManutilIsUsbBoot();
    gblEmmcBoot = QLIBCConfKeyIsYes("support_emmc_boot");
    QLOG_ERR("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");
    qlibc::copy_cut(gszVolume, sizeof gszVolume, "/volume1");
    qlibc::copy_cut(gszLang, sizeof gszLang, "enu");

    int opt;
    while ((opt = ::getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
        case 'h':
            PrintHelp();
            return UPDT_OK;
        case 'g':
            gblGroupUpdate = 1;
            if (gblEmmcBoot)
                qlibc::copy_cut(gszVolume, sizeof gszVolume, "/tmp");
            break;
        case 'x':
            run.blForceExtract = 1;
            break;
        case 's':
            run.blFinalStageS = 1;
            break;
        case 'p':
            flags.blPreCheck = true;
            qlibc::copy_cut(gszArgv0, sizeof gszArgv0, run.szProgramPath);
            break;
        case 'v':
            // An empty volume would make the staging target the root.
            if (optarg[0] == '\0') {
                QLOG_ERR("updater: invalid option [%c]", opt);
                UPDTSetProgress(UPDT_STAGE_ANALYSIS, -21);
                return UPDT_ERR_GENERAL;
            }
            qlibc::copy_cut(gszVolume, sizeof gszVolume, optarg);
            break;
        case 'i':
            run.blKeepRecoverCopy = 1;
            break;
        case 'r':
            run.blSmallUpdate = 1;
            qlibc::copy_cut(gszVolume, sizeof gszVolume, optarg);
            break;
        case 'd':
            flags.blOnDisk = true;
            qlibc::copy_cut(gszVolume, sizeof gszVolume, optarg);
            break;
        case 'a':
            flags.blRecoverCheck = true;
            qlibc::copy_cut(flags.szRoot, sizeof flags.szRoot, optarg);
            break;
        case 'k':
            if (std::strcmp(optarg, "pre") == 0) {
                flags.blPreHook = true;
            } else if (std::strcmp(optarg, "post") == 0) {
                flags.blPostHook = true;
            } else {
                QLOG_ERR("updater: invalid option for -k [pre/post]");
                UPDTSetProgress(UPDT_STAGE_ANALYSIS, -21);
                return UPDT_ERR_GENERAL;
            }
            break;
        case 'l':
            if (optarg[0] != '\0')
                qlibc::copy_cut(gszLang, sizeof gszLang, optarg);
            break;
        default: // -f, -b, and whatever getopt answered with '?'
            QLOG_ERR("updater: invalid option [%c]", opt);
            UPDTSetProgress(UPDT_STAGE_ANALYSIS, -21);
            return UPDT_ERR_GENERAL;
        }
    }

    qlibc::unique_fd runLock;
    if (::access("/initrd", F_OK) != 0) {
        gblNetInstall = 1;
        if (!flags.blRecoverCheck || flags.blOnDisk) {
            if (!TakeRunLock(runLock))
                return UPDT_ERR_RUN_IN_PROGRESS;
        }
        if (::access(kDisableNcqScript, F_OK) == 0) {
            int status = std::system(kDisableNcqScript);
            if (((status >> 8) & 0xFF) == 0) // exit code only; a signal reads as 0
                QLOG_ERR("Disable NCQ done");
        }
        if (flags.blOnDisk)
            return UPDTCheckDiskSystemVersion();
        if (flags.blRecoverCheck)
            return RecoverPatchCheck(flags.szRoot);
        return UPDTUpdateRun(&run);
    }

    if (flags.blOnDisk) {
        QLOG_ERR("Bad parameters: is network install: %d", 0);
        return UPDT_ERR_GENERAL;
    }
    if (flags.blRecoverCheck)
        return RecoverPatchCheck(flags.szRoot);
    if (flags.blPreCheck)
        return UPDTPreUpdateCheck();
    if (flags.blPreHook)
        return UPDTRunHooks(1);
    if (flags.blPostHook)
        return UPDTRunHooks(0);
    if (!TakeRunLock(runLock))
        return UPDT_ERR_RUN_IN_PROGRESS;
    return UPDTUpdateRun(&run);
}
