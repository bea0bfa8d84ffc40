// Start-up of the lock-file tables: the per-thread key and the fork handler.
#include <cerrno>
#include <pthread.h>

#include "lock/init_order.h"
#include "lock/lock_table_key.h"
#include "qlibc/lock.h"
#include "qlibc/log.h"

pthread_key_t gFileLockTableKey;
bool gblFileLockTableKeyReady = false;

extern "C" void QLIBCFileLockTableInit(void) {
    pthread_key_t key;
    int iRet = pthread_key_create(&key, QLIBCFileLockTableFree);
    if (iRet != 0) {
        // Without a key of its own the table is never had: every call that
        // needs it fails instead of using whatever the variable holds.
        __atomic_store_n(&gblFileLockTableKeyReady, false, __ATOMIC_RELEASE);
        errno = iRet;
        QLOG_ERR("Failed to create key (%m)");
    } else {
        gFileLockTableKey = key;
        __atomic_store_n(&gblFileLockTableKeyReady, true, __ATOMIC_RELEASE);
    }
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
