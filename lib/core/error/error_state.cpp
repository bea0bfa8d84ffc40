// The calling thread's error state: the last error code with the source file and line that recorded
// it.
#include "qlibc/error.h"

namespace {
thread_local int tErrCode = 0;
thread_local const char *tErrFile = nullptr;
thread_local int tErrLine = 0;
} // namespace

extern "C" void QLIBCErrorSet(int iCode, const char *szFile, int iLine) {
    tErrCode = iCode;
    tErrFile = szFile;
    tErrLine = iLine;
}

extern "C" int QLIBCErrorCodeGet(void) {
    return tErrCode;
}
extern "C" const char *QLIBCErrorFileGet(void) {
    return tErrFile;
}
extern "C" int QLIBCErrorLineGet(void) {
    return tErrLine;
}
