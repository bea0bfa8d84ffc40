// High-availability state: marker files in /tmp and the platform keys, in a
// sandbox root.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "quor/ha.h"
#include "sandbox.hpp"

namespace {

// Every case builds a fresh root holding the two platform files and the /tmp markers, then asks
// both questions inside it. The table shows these rules. A regular .ha.running answers running.
// Otherwise .ha.not.running answers not running. Otherwise both keys must say yes,
// case-insensitively and with quotes allowed. The active role needs running and a regular
// ha_role_active. In "no platform files" the role file alone gives 0.
TEST(HAState, MarkersAndKeys) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        const char *szSupport;            // /etc.defaults/quorinfo.conf, nullptr: no file
        const char *szRun;                // /etc/quorinfo.conf, nullptr: no file
        std::vector<std::string> markers; // files made in /tmp; a trailing "/" makes a directory
        int iRunning;
        int iActive;
        // This is checked from the host after the sandbox ends. It holds in every case where the
        // answer was 0, and in the one case that created the marker itself.
        bool blNotRunningAfter; // /tmp/.ha.not.running exists afterwards
    } const cases[] = {
        {"keys yes (capitals)", "support_ha=\"YES\"\n", "runha=yes\n", {}, 1, 0, false},
        {"keys yes, active", "support_ha=yes\n", "runha=yes\n", {"ha_role_active"}, 1, 1, false},
        {"runha absent", "support_ha=yes\n", "x=1\n", {}, 0, 0, true},
        {"no platform files", nullptr, nullptr, {"ha_role_active"}, 0, 0, true},
        {"support_ha no", "support_ha=no\n", "runha=yes\n", {}, 0, 0, true},
        {"running marker", nullptr, nullptr, {".ha.running", "ha_role_active"}, 1, 1, false},
        {"running marker wins over not running",
         nullptr,
         nullptr,
         {".ha.running", ".ha.not.running"},
         1,
         0,
         true},
        {"not-running marker wins over the keys",
         "support_ha=yes\n",
         "runha=yes\n",
         {".ha.not.running", "ha_role_active"},
         0,
         0,
         true},
        {"running marker a directory",
         "support_ha=yes\n",
         "runha=no\n",
         {".ha.running/"},
         0,
         0,
         true},
        {"role marker a directory",
         "support_ha=yes\n",
         "runha=yes\n",
         {"ha_role_active/"},
         1,
         0,
         false},
    };
    for (const auto &c : cases) {
        qtest::Sandbox root;
        if (c.szSupport != nullptr)
            root.WriteFile("etc.defaults/quorinfo.conf", c.szSupport);
        if (c.szRun != nullptr)
            root.WriteFile("etc/quorinfo.conf", c.szRun);
        for (const auto &m : c.markers) {
            // A trailing slash in the table means "make a directory". The slash is stripped before
            // the name is used.
            if (m.back() == '/')
                root.Mkdir("tmp/" + m.substr(0, m.size() - 1));
            else
                root.WriteFile("tmp/" + m, "");
        }
        auto r = root.Run([&] {
            // The order matters: the first call may create /tmp/.ha.not.running, which later calls
            // see.
            EXPECT_EQ(QUORHAIsRunning(), c.iRunning);
            EXPECT_EQ(QUORHAIsActiveRole(), c.iActive);
            // The answer does not change on a second call.
            EXPECT_EQ(QUORHAIsRunning(), c.iRunning);
        });
        EXPECT_TRUE(r.ok) << c.szName << "\n" << r.Dump();
        struct stat st {};
        // HostPath maps a path inside the sandbox root to the host, so the marker can be inspected
        // after Run returns.
        EXPECT_EQ(::stat(root.HostPath("tmp/.ha.not.running").c_str(), &st) == 0,
                  c.blNotRunningAfter)
            << c.szName;
    }
}

// A negative answer is stored as /tmp/.ha.not.running. Later key changes are ignored until that
// file is removed.
TEST(HAState, NegativeAnswerIsKept) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile("etc.defaults/quorinfo.conf", "support_ha=yes\n");
    auto r = root.Run([] {
        EXPECT_EQ(QUORHAIsRunning(), 0);
        // High availability switched on later: the marker still answers.
        std::FILE *f = std::fopen("/etc/quorinfo.conf", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("runha=yes\n", f);
        std::fclose(f);
        // runha=yes is now present, yet the marker from the first call still decides.
        EXPECT_EQ(QUORHAIsRunning(), 0);
        ::unlink("/tmp/.ha.not.running");
        // With the marker gone, the keys are read again and both say yes.
        EXPECT_EQ(QUORHAIsRunning(), 1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

} // namespace
