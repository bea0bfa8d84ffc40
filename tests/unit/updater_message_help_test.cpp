// The message-file writer and the help text use fixed paths (/tmp,
// /var/log): both run in the sandbox's own root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "sandbox.hpp"
#include "common/message_text.hpp"
#include "common/progress.h"
#include "qlibc.h"
#include "common/updater.h"
#include "run/update_run.h"

namespace {

using qtest::CaptureStdout;
using qtest::ReadAll;
using qtest::WriteAll;

TEST(UpdaterExtraMessage, ReplacesTheKeyAndKeepsOtherLines) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        EXPECT_EQ(UPDTWriteExtraMessage("Please upgrade to QOM 4.3 first."), 0);
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE),
                  std::string("extramsg=\"Please upgrade to QOM 4.3 first.\"\n"));
        WriteAll(UPDT_MESSAGE_FILE, "# shown to the user\nextramsg=\"old\"\nother=1\n");
        ::chmod(UPDT_MESSAGE_FILE, 0640);
        EXPECT_EQ(UPDTWriteExtraMessage("Please reboot the system and upgrade immediately."), 0);
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE),
                  std::string("# shown to the user\n"
                              "extramsg=\"Please reboot the system and upgrade immediately.\"\n"
                              "other=1\n"));
        struct stat st;
        EXPECT_EQ(::stat(UPDT_MESSAGE_FILE, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        char szValue[128];
        EXPECT_EQ(
            QLIBCFileGetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szValue, sizeof szValue, 0),
            50);
        EXPECT_EQ(std::string(szValue),
                  std::string("Please reboot the system and upgrade immediately."));
        // A failure is reported (and logged) and leaves the file alone.
        ::unlink(UPDT_MESSAGE_FILE);
        ::mkdir(UPDT_MESSAGE_FILE, 0755);
        EXPECT_EQ(UPDTWriteExtraMessage("x"), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPEN_FAILED);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

// A text shown inside the double quotes of the message file's value: UTF-8
// stays, every other byte of no character, every control character and what
// could end or quote the value becomes '?'; a long text is cut before a
// character.
TEST(UpdaterMessageText, ShowsUtf8AndNothingThatCouldBreakTheLine) {
    const std::string max(updt::kMessageTextMax, 'a');
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char *what;
        std::string text, shown;
    } cases[] = {
        {"a path", "/tmp/bootmnt", "/tmp/bootmnt"},
        {"quotes and controls", "a\"b\\c$d`e\nf\tg\x7fh", "a?b?c?d?e?f?g?h"},
        {"UTF-8 of 2, 3 and 4 bytes", "/v/\xC3\xA9" + euro + "\xF0\x9D\x84\x9E",
         "/v/\xC3\xA9" + euro + "\xF0\x9D\x84\x9E"},
        {"a C1 control character", "a\xC2\x85z", "a?z"},
        {"a continuation byte alone", "a\x80z", "a?z"},
        {"an overlong form", "\xC0\xAF|\xE0\x80\x80", "??|???"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"a character cut short", "x\xE2\x82", "x??"},
        {"a lead byte before a plain one",
         "\xE2"
         "a",
         "?a"},
        {"a byte of no UTF-8", "\xFF\xFE", "??"},
        {"as long as it may be", max, max},
        {"one byte longer", max + "b", std::string(updt::kMessageTextMax - 3, 'a') + "..."},
        {"a character at the cut", std::string(updt::kMessageTextMax - 4, 'a') + euro + "bbbb",
         std::string(updt::kMessageTextMax - 4, 'a') + "..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = updt::InMessage(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), updt::kMessageTextMax);
    }
}

// This machine's kernel has no flash driver buffer call: the run goes on, and
// nothing is left for the user. A 32-bit kernel (and qemu-ppc, which runs the
// target build's tests) has clock_adjtime64 at that number; the call must not
// turn into a failure there either, nor reach the clock.
TEST(UpdaterMtdDriverBuffer, AKernelWithoutTheCallLetsTheRunGoOn) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        EXPECT_EQ(UPDTSetMtdDriverBuffer(1), 0);
        EXPECT_EQ(UPDTSetMtdDriverBuffer(0), 0);
        EXPECT_NE(::access(UPDT_MESSAGE_FILE, F_OK), 0);
    });
    EXPECT_TRUE(out.ok) << out.Dump();
    EXPECT_EQ(
        out.CountLike(LOG_ERR,
                      R"(update_run\.cpp:\d+ fail to malloc mtd driver buffer, error = 38, .*)"),
        2)
        << out.Dump();
}

TEST(UpdaterHelp, StartsWithTheBanner) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox box;
    box.Mkdir("etc.defaults");
    qtest::Result out = box.Run([] {
        std::string banner = CaptureStdout([] { QLIBCPrintBanner(); });
        EXPECT_TRUE(!banner.empty());
        int iResult = -2;
        std::string help = CaptureStdout([&] {
            char arg0[] = "/volume1/upd@te/updater", arg1[] = "-h";
            char *argv[] = {arg0, arg1, nullptr};
            optind = 1;
            iResult = UPDTMain(2, argv);
        });
        EXPECT_EQ(iResult, 0);
        EXPECT_EQ(help, banner +
                            "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                            " -g: for group update\n"
                            " -v: specify an avaible volume for upgrade task.\n"
                            " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz "
                            "to QuorUpgrade.tar.gz\n"
                            " -d: specify an upd@ter path and check version of system on disk.\n"
                            " -a: check the recover patch is available or not.\n"
                            " -k: execute pre/post hook\n");
    });
    EXPECT_TRUE(out.ok) << out.Dump();
}

// Start-up reads the eMMC capability before the options: with it, -g makes
// the volume /tmp.
TEST(UpdaterStartup, EmmcBootFromThePlatformFile) {
    QTEST_NEEDS_ROOT();
    for (const char *szValue : {"yes", "no"}) {
        SCOPED_TRACE(szValue);
        qtest::Sandbox box;
        box.Mkdir("etc.defaults");
        qtest::Result out = box.Run([&] {
            WriteAll(QLIBC_CONF_DEFAULTS, std::string("support_emmc_boot=") + szValue + "\n");
            char arg0[] = "updater", arg1[] = "-g", arg2[] = "-f", arg3[] = "x";
            char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
            optind = 1;
            opterr = 0;
            EXPECT_EQ(UPDTMain(4, argv), -1); // stops at the invalid -f
            bool blYes = std::string(szValue) == "yes";
            EXPECT_EQ(gblEmmcBoot, blYes ? 1 : 0);
            EXPECT_EQ(std::string(gszVolume), std::string(blYes ? "/tmp" : "/volume1"));
        });
        EXPECT_TRUE(out.ok) << out.Dump();
    }
}

} // namespace
