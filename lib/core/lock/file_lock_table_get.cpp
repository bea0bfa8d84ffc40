// The calling thread's table of lock files, created on first use.
#include <cerrno>
#include <cstdlib>
#include <pthread.h>

#include "qlibc/lock.h"
#include "qlibc/log.h"

namespace {
// One row of the constant table that is copied into each thread's table: a lock file path and its
// bit.
struct LockRow {
    const char *szPath;
    uint32_t mask;
};

// The rows in table order; it is not the order of their bits.
constexpr LockRow kRows[QLIBC_FILE_LOCK_COUNT] = {
    {"/run/quorsdk/lock/lock_quorinfo", 0x800},
    {"/run/quorsdk/lock/lock_pw", 0x10},
    {"/run/quorsdk/lock/lock_gr", 0x20},
    {"/run/quorsdk/lock/lock_rc", 0x80},
    {"/run/quorsdk/lock/lock_host", 0x100},
    {"/run/quorsdk/lock/lock_smb", 0x40},
    {"/run/quorsdk/lock/lock_exports", 0x200},
    {"/run/quorsdk/lock/lock_nw", 0x400},
    {"/run/quorsdk/lock/lock_apple", 0x1000},
    {"/run/quorsdk/lock/lock_snmp", 0x2000},
    {"/run/quorsdk/lock/lock_win", 0x4000},
    {"/run/quorsdk/lock/lock_tapebkp", 0x8000},
    {"/run/quorsdk/lock/lock_connect", 0x10000},
    {"/run/quorsdk/lock/lock_usbidmap", 0x20000},
    {"/run/quorsdk/lock/lock_duseruid", 0x40000},
    {"/run/quorsdk/lock/lock_dusergid", 0x80000},
    {"/run/quorsdk/lock/lock_fstab", 0x100000},
    {"/run/quorsdk/lock/lock_hotswap", 0x200000},
    {"/run/quorsdk/lock/lock_space", 0x400000},
    {"/run/quorsdk/lock/lock_ttys1", 0x800000},
    {"/run/quorsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/quorsdk/lock/lock_quormount", 0x2000000},
    {"/run/quorsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/quorsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/quorsdk/lock/lock_pkg", 0x10000000},
    {"/run/quorsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/quorsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/quorsdk/lock/lock_sftp_currlog", 0x80000000},
};
} // namespace

// Each thread gets its own table on its first call; later calls in that thread return the same
// one, found through the key that QLIBCFileLockTableInit creates.
extern "C" FILE_LOCK_ENTRY *QLIBCFileLockTableGet(void) {
    auto *pTable = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gFileLockTableKey));
    if (pTable != nullptr)
        return pTable;

    // One row beyond the lock rows stays zeroed. Its mask of 0 is where QLIBCFileLockTableCloseAll
    // stops, and every row starts with no stream and zero lock states.
    pTable = static_cast<FILE_LOCK_ENTRY *>(
        std::calloc(QLIBC_FILE_LOCK_COUNT + 1, sizeof(FILE_LOCK_ENTRY)));
    if (pTable == nullptr) {
        QLOG_ERR("Failed to create lock table (%m)");
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Rows point at the constant paths rather than copies, so freeing the table frees only the
    // array.
    for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
        pTable[i].szPath = kRows[i].szPath;
        pTable[i].mask = kRows[i].mask;
    }
    pTable[QLIBC_FILE_LOCK_COUNT].szPath = "";

    // Registering the table makes the key's destructor free it when the thread ends, and lets the
    // fork handler find it in a child.
    int iRet = pthread_setspecific(gFileLockTableKey, pTable);
    if (iRet != 0) {
        // pthread functions return the error instead of setting errno, so it is copied there for
        // %m.
        errno = iRet;
        QLOG_ERR("Failed to set thread specific data (%m)");
        if (iRet == ENOMEM)
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        else
            QLIBC_ERROR(QLIBC_ERR_OPERATION_FAILED);
        // The table was never registered, so it is freed here and the next call tries again from
        // scratch.
        QLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}
