// The per-thread error state (code, file, line) and the one-line log writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "qlibc.h"
#include "qlibc/log.h"
#include "temp_files.hpp"

namespace {

using qtest::ReadAll;
using qtest::TempDir;

TEST(ErrorState, NewThreadStartsClearAndThreadsAreIsolated) {
    QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
    int iCode = -1, iLine = -1;
    const char *szFile = "unset";
    std::thread([&] {
        iCode = QLIBCErrorCodeGet();
        szFile = QLIBCErrorFileGet();
        iLine = QLIBCErrorLineGet();
    }).join();
    EXPECT_EQ(iCode, 0);
    EXPECT_EQ(szFile, nullptr);
    EXPECT_EQ(iLine, 0);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPEN_FAILED);
}

TEST(ErrorState, RecordsStemOfSourceFileAndSurvivesSuccess) {
    // __LINE__ + 1 is the line of the QLIBC_ERROR below, which the state must record.
    int iLine = __LINE__ + 1;
    QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
    TempDir dir;
    // A successful log write does not clear the earlier error, and the file is recorded as a bare
    // stem with no directory or extension.
    ASSERT_EQ(QLIBCErrorLogSet((dir.path + "/ok").c_str(), "fine"), 0);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorFileGet(), "error_state_test");
    EXPECT_EQ(QLIBCErrorLineGet(), iLine);
}

TEST(ErrorLogSet, AppendsTextVerbatimWithNewline) {
    TempDir dir;
    std::string path = dir.path + "/log";
    // The text is not treated as a format, so "%d %s" is written as is, and an empty text gives a
    // blank line.
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), "first %d %s"), 0);
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), ""), 0);
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), "third"), 0);
    EXPECT_EQ(ReadAll(path), "first %d %s\n\nthird\n");
}

// Targets that cannot be synced still take the whole line.
TEST(ErrorLogSet, TargetsWithoutSyncAreWritten) {
    EXPECT_EQ(QLIBCErrorLogSet("/dev/null", "to nowhere"), 0);

    TempDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fdRead = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fdRead, 0);
    EXPECT_EQ(QLIBCErrorLogSet(fifo.c_str(), "through a pipe"), 0);
    char buf[64] = {};
    // 15 bytes are the 14 characters of the text plus the added newline.
    EXPECT_EQ(read(fdRead, buf, sizeof buf - 1), 15);
    EXPECT_STREQ(buf, "through a pipe\n");
    close(fdRead);
}

TEST(ErrorLogSet, Failures) {
    TempDir dir;
    struct Case {
        const char *szPath;
        const char *szText;
        int iCode;
    } cases[] = {
        {nullptr, "x", QLIBC_ERR_BAD_PARAMETERS},
        {"/tmp/x", nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {"/nonexistent-dir/sub/log", "x", QLIBC_ERR_OPEN_FAILED},
        // A device that accepts no data: the line cannot be flushed.
        {"/dev/full", "x", QLIBC_ERR_WRITE_FAILED},
    };
    for (const auto &c : cases) {
        // Each case starts from cleared state, so the code read afterwards comes from this call
        // alone. The recorded file stem names where the error was raised, not this test.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCErrorLogSet(c.szPath, c.szText), -1) << (c.szPath ? c.szPath : "(null)");
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode) << (c.szPath ? c.szPath : "(null)");
        EXPECT_STREQ(QLIBCErrorFileGet(), "error_log_set");
    }
}

} // namespace
