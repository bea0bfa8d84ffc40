// The process-wide list of open pipe streams and its lock.
#include <pthread.h>
#include <sched.h>

#include "lock/init_order.h"
#include "proc/proc_popen_list.h"
#include "qlibc/proc.h"

POPEN_LIST gPopenList = {0, nullptr};

extern "C" void QLIBCProcPopenLock(void) {
    unsigned int uiSpins = 0;
    while (__atomic_exchange_n(&gPopenList.lock, 1, __ATOMIC_ACQUIRE) != 0) {
        if (++uiSpins == 65536) {
            sched_yield();
            uiSpins = 0;
        }
    }
}

extern "C" void QLIBCProcPopenUnlock(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&gPopenList.lock, 0, __ATOMIC_RELAXED);
}

// Every child of fork starts with the list free, also when another thread
// held it at the moment of the fork.
extern "C" void QLIBCProcPopenInit(void) {
    pthread_atfork(nullptr, nullptr, QLIBCProcPopenUnlock);
}

namespace {
[[gnu::constructor(QLIBC_INIT_PRIORITY_POPEN_LIST)]] void PopenListStartUp() {
    QLIBCProcPopenInit();
}
} // namespace
