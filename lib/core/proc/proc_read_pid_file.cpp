// Reads the pid at the start of a pid file. Only a pid above 0 is one: 0 and
// negative values would make a signal reach a process group or every process.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "qlibc/cxx.hpp"
#include "qlibc/proc.h"

extern "C" int QLIBCProcReadPidFile(const char *szPath) {
    if (szPath == nullptr)
        return -1;
    qlibc::unique_file f(std::fopen(szPath, "r"));
    if (!f)
        return -1;
    int c;
    while ((c = std::fgetc(f.get())) != EOF && std::isspace(c))
        ;
    if (c == '+')
        c = std::fgetc(f.get());
    int64_t llPid = 0;
    bool blDigits = false;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(f.get())) {
        blDigits = true;
        llPid = llPid * 10 + (c - '0');
        if (llPid > INT_MAX)
            return 0;
    }
    return blDigits && llPid > 0 ? static_cast<int>(llPid) : 0;
}
