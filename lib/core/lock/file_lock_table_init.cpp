// Start-up of the lock-file tables: the per-thread key and the fork handler.
#include <cerrno>
#include <pthread.h>

#include "lock/init_order.h"
#include "qlibc/lock.h"
#include "qlibc/log.h"

pthread_key_t gFileLockTableKey;

extern "C" void QLIBCFileLockTableInit(void) {
    // The destructor frees a thread's table when that thread exits with one set. The error number
    // goes into errno for %m.
    int iRet = pthread_key_create(&gFileLockTableKey, QLIBCFileLockTableFree);
    if (iRet != 0) {
        errno = iRet;
        QLOG_ERR("Failed to create key (%m)");
    }
    // Only a child handler is registered: the forking thread's table, copied into the child, is
    // cleared there.
    iRet = pthread_atfork(nullptr, nullptr, QLIBCFileLockTableAtForkChild);
    if (iRet != 0) {
        errno = iRet;
        QLOG_ERR("Failed to register fork handler (%m)");
    }
}

namespace {
[[gnu::constructor(QLIBC_INIT_PRIORITY_LOCK_TABLE)]] void FileLockTableStartUp() {
    QLIBCFileLockTableInit();
}
} // namespace
