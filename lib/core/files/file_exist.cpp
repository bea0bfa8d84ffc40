// Whether a path names an existing regular file.
#include <sys/stat.h>

#include "qlibc/file.h"

extern "C" int QLIBCFileExist(const char *szPath) {
    struct stat st;
    if (szPath == nullptr || ::stat(szPath, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
