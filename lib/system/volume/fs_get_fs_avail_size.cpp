// Free bytes for unprivileged users on the file system of a path.
#include <sys/statfs.h>

#include "qlibc/log.h"
#include "quor/volume.h"

extern "C" uint64_t QUORFSGetFSAvailSize(const char *szPath) {
    if (szPath == nullptr) {
        QLOG_PLACE(LOG_ERR, __FILE_NAME__, __LINE__, "bad parameter");
        return 0;
    }
    struct statfs st {};
    if (::statfs(szPath, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
