// Whether a process id names a live process.
#include <cerrno>
#include <csignal>

#include "qlibc/proc.h"

extern "C" int QLIBCProcAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
