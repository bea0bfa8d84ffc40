// Forks a child with its standard streams on /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include "qlibc/log.h"
#include "qlibc/proc.h"

// Returns 0 in the child, the child's id in the parent, or -1 when fork fails, without setting a
// library error code.
extern "C" pid_t QLIBCProcForkCloseIO(void) {
    pid_t pid = fork();
    if (pid < 0) {
        QLOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            // When open returns 0, 1 or 2, that descriptor is itself a standard stream and stays
            // open.
            if (fd > 2)
                close(fd);
        }
    }
    return pid;
}
