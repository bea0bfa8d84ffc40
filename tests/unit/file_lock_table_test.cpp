// The per-thread table of named lock files: taking, releasing, and what a forked child keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <vector>
#include <string>
#include <thread>
#include <unistd.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

using qtest::RunInChild;

// Whether any descriptor of this process points at the path.
bool IsOpen(const std::string &path) {
    // Matches only on the exact text of each descriptor's target as reported by qtest::OpenFds, so
    // the path passed in must be spelled the same way.
    for (const auto &[fd, target] : qtest::OpenFds())
        if (target == path)
            return true;
    return false;
}

TEST(FileLockTable, RowsAreTheNamedLocksInTableOrder) {
    // Rows are expected in this exact order. Each mask is a distinct single bit, so the order of
    // the masks does not follow the order of the rows.
    static const struct {
        const char *szName;
        uint32_t mask;
    } kExpected[QLIBC_FILE_LOCK_COUNT] = {
        {"quorinfo", 0x800},
        {"pw", 0x10},
        {"gr", 0x20},
        {"rc", 0x80},
        {"host", 0x100},
        {"smb", 0x40},
        {"exports", 0x200},
        {"nw", 0x400},
        {"apple", 0x1000},
        {"snmp", 0x2000},
        {"win", 0x4000},
        {"tapebkp", 0x8000},
        {"connect", 0x10000},
        {"usbidmap", 0x20000},
        {"duseruid", 0x40000},
        {"dusergid", 0x80000},
        {"fstab", 0x100000},
        {"hotswap", 0x200000},
        {"space", 0x400000},
        {"ttys1", 0x800000},
        {"srvmgr", 0x1000000},
        {"quormount", 0x2000000},
        {"lunbkptask", 0x4000000},
        {"lunbkp_env", 0x8000000},
        {"pkg", 0x10000000},
        {"ftp_currlog", 0x20000000},
        {"sshd_refernce", 0x40000000},
        {"sftp_currlog", 0x80000000},
    };
    // Runs on a fresh thread so the table is created here, untouched by what other tests did on
    // the main thread.
    std::thread([] {
        FILE_LOCK_ENTRY *pTable = QLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        // A second call on the same thread must return the same pointer rather than building
        // another table.
        EXPECT_EQ(QLIBCFileLockTableGet(), pTable) << "a thread keeps one table";
        for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
            EXPECT_EQ(std::string(pTable[i].szPath),
                      std::string("/run/quorsdk/lock/lock_") + kExpected[i].szName)
                << "row " << i;
            EXPECT_EQ(pTable[i].mask, kExpected[i].mask) << "row " << i;
            EXPECT_EQ(pTable[i].fp, nullptr);
            EXPECT_EQ(pTable[i].iLockState, 0);
            EXPECT_EQ(pTable[i].iLockStateAux, 0);
        }
        // The array holds one row past QLIBC_FILE_LOCK_COUNT that marks its end; its mask is
        // checked to be zero.
        EXPECT_STREQ(pTable[QLIBC_FILE_LOCK_COUNT].szPath, "");
        EXPECT_EQ(pTable[QLIBC_FILE_LOCK_COUNT].mask, 0u);
    }).join();
}

TEST(FileLockTable, EachThreadHasItsOwnTableClosedAtThreadExit) {
    // Root is needed because the lock files are opened for real under the /run path.
    QTEST_NEEDS_ROOT();
    // RunInChild keeps the open files and table state out of the test runner's own process.
    RunInChild([] {
        FILE_LOCK_ENTRY *pMain = QLIBCFileLockTableGet();
        ASSERT_NE(pMain, nullptr);
        const std::string path = pMain[1].szPath; // lock_pw
        FILE_LOCK_ENTRY *pOther = nullptr;
        std::thread([&] {
            pOther = QLIBCFileLockTableGet();
            ASSERT_NE(pOther, nullptr);
            // Mode "a" creates the file if it is missing without truncating it, and state 1 marks
            // the row as held. Closing it is then left to the thread-exit cleanup.
            pOther[1].fp = std::fopen(pOther[1].szPath, "a");
            ASSERT_NE(pOther[1].fp, nullptr);
            pOther[1].iLockState = 1;
            EXPECT_TRUE(IsOpen(path));
        }).join();
        EXPECT_NE(pOther, pMain);
        // Once the thread has joined, its table must have been torn down and its file closed, even
        // though nothing here closed it.
        EXPECT_FALSE(IsOpen(path)) << "the thread's lock file stayed open after it ended";
        EXPECT_EQ(pMain[1].fp, nullptr) << "another thread's file landed in this table";
    });
}

TEST(FileLockTable, CloseAllCreatesTheTableInANewThread) {
    std::thread([] {
        // The thread never called QLIBCFileLockTableGet, yet CloseAll returns 0. The following
        // check shows that it created and registered the table first.
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        EXPECT_NE(pthread_getspecific(gFileLockTableKey), nullptr);
    }).join();
}

// When the start-up cannot create the table's key, the variable must not be
// used: here it names a key that another component now owns.
TEST(FileLockTable, NoKeyMeansNoTable) {
    RunInChild([] {
        // Freeing the key and then using up every remaining key makes it likely that the stale key
        // value now belongs to one of these new keys. Each of those keys points at rgOtherData.
        ASSERT_EQ(pthread_key_delete(gFileLockTableKey), 0);
        static unsigned char rgOtherData[256];
        std::memset(rgOtherData, 0x5A, sizeof rgOtherData);
        std::vector<pthread_key_t> others;
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
            others.push_back(key);
            ASSERT_EQ(pthread_setspecific(key, rgOtherData), 0);
        }
        ASSERT_FALSE(others.empty());
        // With no keys left, Init cannot create the table's key, and gFileLockTableKey keeps its
        // stale value.
        QLIBCFileLockTableInit();

        // Clearing the error first makes sure the code checked below was set by this Get.
        QLIBCErrorSet(0, nullptr, 0);
        ASSERT_EQ(QLIBCFileLockTableGet(), nullptr);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPERATION_FAILED);
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), -1);
        // A fork runs the table's handler; the child must come through it.
        pid_t pid = fork();
        // _exit skips exit handlers and gtest teardown in the child; only surviving the fork
        // handler matters.
        if (pid == 0)
            _exit(0);
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Neither Get, CloseAll nor the fork handler may have written through the stale key into
        // another owner's data. The fill byte 0x5A must also still be intact.
        for (pthread_key_t k : others)
            EXPECT_EQ(pthread_getspecific(k), rgOtherData);
        EXPECT_EQ(rgOtherData[0], 0x5A);
    });
}

TEST(FileLockTable, CloseAllClosesFilesAndClearsTheFirstStateWord) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        FILE_LOCK_ENTRY *pTable = QLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        pTable[0].fp = std::fopen(pTable[0].szPath, "a");
        pTable[27].fp = std::fopen(pTable[27].szPath, "a");
        ASSERT_TRUE(pTable[0].fp && pTable[27].fp);
        // Distinct values per row, such as row 4 getting 5 and 104, show that CloseAll zeroes only
        // iLockState and leaves iLockStateAux as it was.
        for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
            pTable[i].iLockState = i + 1;
            pTable[i].iLockStateAux = 100 + i;
        }
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
            EXPECT_EQ(pTable[i].fp, nullptr) << "row " << i;
            EXPECT_EQ(pTable[i].iLockState, 0) << "row " << i;
            EXPECT_EQ(pTable[i].iLockStateAux, 100 + i) << "row " << i;
        }
        EXPECT_FALSE(IsOpen(pTable[0].szPath));
        EXPECT_FALSE(IsOpen(pTable[27].szPath));

        // A close that fails (its buffered text cannot be written) makes the
        // result -1, and the walk still closes the rows after it.
        pTable[2].fp = std::fopen("/dev/full", "w");
        // Row 5 comes after the failing row 2, so it shows the walk goes on past a failed close.
        pTable[5].fp = std::fopen(pTable[5].szPath, "a");
        ASSERT_TRUE(pTable[2].fp && pTable[5].fp);
        // The text stays in the stdio buffer, so the write only fails when fclose flushes to
        // /dev/full, making fclose report an error.
        std::fputs("pending", pTable[2].fp);
        // One failed close is enough to make the result -1, yet every row's fp is still cleared.
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), -1);
        EXPECT_EQ(pTable[2].fp, nullptr);
        EXPECT_EQ(pTable[5].fp, nullptr);
        EXPECT_FALSE(IsOpen(pTable[5].szPath));
    });
}

TEST(FileLockTable, ForkedChildHoldsNoneOfTheParentsLocks) {
    QTEST_NEEDS_ROOT();
    RunInChild([] {
        FILE_LOCK_ENTRY *pTable = QLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        pTable[3].fp = std::fopen(pTable[3].szPath, "a");
        ASSERT_NE(pTable[3].fp, nullptr);
        for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i) {
            pTable[i].iLockState = 7;
            pTable[i].iLockStateAux = 9;
        }
        FILE *fpParent = pTable[3].fp;

        // Flushes all stdio buffers so that nothing buffered in the parent is written a second
        // time by the child.
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Plain fork: the handler alone must have cleared the table.
            int bad = IsOpen(pTable[3].szPath) ? 1 : 0;
            for (int i = 0; i < QLIBC_FILE_LOCK_COUNT; ++i)
                if (pTable[i].fp != nullptr || pTable[i].iLockState != 0 ||
                    pTable[i].iLockStateAux != 0)
                    bad |= 2;
            // The fork handler must clear the existing table in place, not replace it with a new
            // one.
            if (QLIBCFileLockTableGet() != pTable)
                bad |= 4;
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lock file open, 2: state left, 4: new table";

        // Whatever the handler did happened only in the child; the parent's open file and both
        // state words remain as set.
        EXPECT_EQ(pTable[3].fp, fpParent);
        EXPECT_TRUE(IsOpen(pTable[3].szPath));
        EXPECT_EQ(pTable[0].iLockState, 7);
        EXPECT_EQ(pTable[27].iLockStateAux, 9);
    });
}

} // namespace
