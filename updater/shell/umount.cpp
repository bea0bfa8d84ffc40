// Unmounts a mount point.
#include "qlibc/cxx.hpp"
#include "qlibc/shell.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"
#include "common/updater.h"

extern "C" int UPDTUmount(const char *szMountPoint) {
    char szQuoted[1024];
    char szCmd[1024];
    // A mount point that cannot be quoted or does not fit the command line is
    // not unmounted at all: a cut path would name another directory.
    if (szMountPoint == nullptr || QLIBCShellQuote(szMountPoint, szQuoted, sizeof szQuoted) < 0)
        return -1;
    const char *szOption = gblNetInstall == 1 ? "-f" : "-R";
    if (!qlibc::format_to(szCmd, sizeof szCmd, "/bin/umount %s -- %s", szOption, szQuoted))
        return -1;
    return updt::ShellExitCode(szCmd);
}
