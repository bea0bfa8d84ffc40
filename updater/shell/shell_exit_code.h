/* Internal: running a fixed shell command line of the updater. */
#ifndef UPDATER_SHELL_EXIT_CODE_H
#define UPDATER_SHELL_EXIT_CODE_H

#include <cstdlib>
#include <functional>
#include <string>

#include "common/held_dir.hpp"

namespace updt {

// Runs the command line with system() and returns bits 8 to 15 of the
// status: the exit code, 255 when system() itself failed, 0 for a command
// ended by a signal.
inline int ShellExitCode(const char *szCmd) {
    return (std::system(szCmd) >> 8) & 0xFF;
}

// Runs a shell command line as system() does, with the directory open at
// dirFd as its working directory and umask 077 (what it makes there grants
// no one else a right), and returns its exit code: 127 when it cannot be
// started (the directory cannot be entered, no shell), 255 when it cannot be
// waited for, 128 + the signal for a command a signal ended.
int ShellExitCodeIn(int dirFd, const char *szCmd);

// Saves one file into a backup directory held open: whatever stood under
// name goes first (the saved file of an earlier run must never stand in for
// this one's), the file is made new and empty, mode 0644 with no ACL
// (writable by its owner only, whatever the umask), begins (when given) is
// told that its copy begins, and the command, run inside the directory,
// fills it (it must write into the file under its name as it stands, as cp
// and dd do). The command's exit code; a command that fails leaves no file
// (nothing was saved). -1 (logged) when the old file cannot be removed or
// the new one cannot be made.
int SaveByCommand(const HeldDir &dir, const std::string &name, const char *szCmd,
                  const std::function<void()> &begins = {});

} // namespace updt

#endif
