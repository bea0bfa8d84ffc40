// Closing a thread's lock files: on request, in a forked child and when the thread ends.
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "qlibc/lock.h"

extern "C" int QLIBCFileLockTableCloseAll(void) {
    FILE_LOCK_ENTRY *pTable = QLIBCFileLockTableGet();
    if (pTable == nullptr)
        return -1;
    int iResult = 0;
    for (FILE_LOCK_ENTRY *pRow = pTable; pRow->mask != 0; ++pRow) {
        pRow->iLockState = 0;
        if (pRow->fp != nullptr) {
            if (std::fclose(pRow->fp) != 0)
                iResult = -1;
            pRow->fp = nullptr;
        }
    }
    return iResult;
}

// Runs in the child of every fork, on the forking thread's table.
extern "C" void QLIBCFileLockTableAtForkChild(void) {
    auto *pTable = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gFileLockTableKey));
    if (pTable == nullptr)
        return;
    for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
        if (pTable[i].fp != nullptr) {
            std::fclose(pTable[i].fp);
            pTable[i].fp = nullptr;
        }
        pTable[i].iLockState = 0;
        pTable[i].iLockStateAux = 0;
    }
}

extern "C" void QLIBCFileLockTableFree(void *pTable) {
    if (pTable == nullptr)
        return;
    auto *pRows = static_cast<FILE_LOCK_ENTRY *>(pTable);
    for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i)
        if (pRows[i].fp != nullptr)
            std::fclose(pRows[i].fp);
    std::free(pTable);
}
