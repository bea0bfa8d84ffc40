// Whether a process exists. Pids at or below 0 name a process group or every
// process to kill(): no such pid is ever asked about.
#include <cerrno>
#include <csignal>

#include "qlibc/proc.h"

extern "C" int QLIBCProcAlive(pid_t pid) {
    if (pid <= 0)
        return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
