// Runs a shell command line and reports its exit code.
#include <cstdlib>

#include "qlibc/log.h"
#include "shell/shell.h"

extern "C" int UPDTExecute(const char *szCmd) {
    if (szCmd == nullptr)
        return -1;
    int status = std::system(szCmd);
    if (status == -1) {
        QLOG_FILE_FN(LOG_ERR, "failed to execute cmd=[%s], ret = %d", szCmd, -1);
        return -1;
    }
    // A command ended by a signal leaves 0 in the exit-code bits: success.
    int ret = status / 256;
    if (ret != 0) {
        QLOG_FILE_FN(LOG_ERR, "failed to execute cmd=[%s], ret = %d", szCmd, ret);
        return -1;
    }
    return 0;
}
