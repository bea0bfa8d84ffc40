// Reads a process id from a pid file.
#include <cstdio>

#include "qlibc/cxx.hpp"
#include "qlibc/proc.h"

extern "C" int QLIBCProcReadPidFile(const char *szPath) {
    if (szPath == nullptr)
        return -1;
    qlibc::unique_file f(std::fopen(szPath, "r"));
    if (!f)
        return -1;
    unsigned int uiPid = 0;
    if (std::fscanf(f.get(), "%u\n", &uiPid) != 1)
        return 0;
    return static_cast<int>(uiPid);
}
