// Unmounts a mount point.
#include "qlibc/cxx.hpp"
#include "qlibc/shell.h"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"
#include "run/updater.h"

extern "C" int UPDTUmount(const char *szMountPoint) {
    char szQuoted[1024];
    char szCmd[1024];
    // A mount point that cannot be quoted or does not fit the command line is
    // not unmounted at all: a cut path would name another directory.
    if (szMountPoint == nullptr || QLIBCShellQuote(szMountPoint, szQuoted, sizeof szQuoted) < 0)
        return -1;
    const char *szFormat = gblNetInstall == 1 ? "/bin/umount -f -- %s" : "/bin/umount -R -- %s";
    if (!qlibc::format_to(szCmd, sizeof szCmd, szFormat, szQuoted))
        return -1;
    return updt::ShellExitCode(szCmd);
}
