// Unmounts a mount point.
#include <string>

#include "common/shell_word.hpp"
#include "qlibc/cxx.hpp"
#include "shell/shell.h"
#include "shell/shell_exit_code.h"
#include "common/updater.h"

extern "C" int UPDTUmount(const char *szMountPoint) {
    char szCmd[1024];
    // A mount point that cannot be quoted or does not fit the command line is
    // not unmounted at all: a cut path would name another directory.
    const std::string quoted = updt::Word(szMountPoint);
    if (quoted.empty())
        return -1;
    const char *szOption = gblNetInstall == 1 ? "-f" : "-R";
    if (!qlibc::format_to(szCmd, sizeof szCmd, "/bin/umount %s -- %s", szOption, quoted.c_str()))
        return -1;
    return updt::ShellExitCode(szCmd);
}
