// Creates an empty marker file unless a regular file is there already, never through a link.
#include <fcntl.h>
#include <unistd.h>

#include "qlibc/file.h"
#include "qlibc/log.h"

extern "C" int QLIBCFileTouch(const char *szPath) {
    if (szPath == nullptr) {
        QLOG_ERR("Bad parameters");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileExist(szPath))
        return 0;
    // Markers live under fixed names in /tmp: a link there is not followed,
    // and a FIFO does not block the call.
    int fd = ::open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        QLOG_ERR("file exist: %s, errno=%m", szPath);
        return -1;
    }
    ::close(fd);
    return 0;
}
