/* Internal: running a fixed shell command line of the updater. */
#ifndef UPDATER_SHELL_EXIT_CODE_H
#define UPDATER_SHELL_EXIT_CODE_H

#include <cstdlib>

namespace updt {

// Runs the command line with system() and returns bits 8 to 15 of the
// status: the exit code, 255 when system() itself failed, 0 for a command
// ended by a signal.
inline int ShellExitCode(const char *szCmd) {
    return (std::system(szCmd) >> 8) & 0xFF;
}

} // namespace updt

#endif
