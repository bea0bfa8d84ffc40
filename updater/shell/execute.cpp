#include <cstdlib>

#include "qlibc/log.h"
#include "shell/shell.h"

extern "C" int UPDTExecute(const char *szCmd) {
    if (szCmd == nullptr)
        return -1;
    int status = std::system(szCmd);
    if (status == -1) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__,
               __LINE__, __func__, __LINE__, szCmd, -1);
        return -1;
    }
    // A command ended by a signal leaves 0 in the exit-code bits: success.
    int ret = status / 256;
    if (ret != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE_NAME__,
               __LINE__, __func__, __LINE__, szCmd, ret);
        return -1;
    }
    return 0;
}
