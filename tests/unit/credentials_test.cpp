// Credential switching: effective and real ids, groups and the failures it logs, checked in the
// sandbox with a user database of test users.
#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

using qtest::RunInChild;

// Facility and level together pick out, from the captured syslog, only the authentication errors
// that refused or failed switches write.
constexpr int kAuthErr = LOG_AUTH | LOG_ERR;
// Each child gets a user database with the test users and a captured syslog, so getpwnam("qtest")
// resolves and SyslogLines has lines to return.
const qtest::SandboxOptions kUsers{.users = true, .syslog = true};

// Ids are kept as text so a mismatch prints readably through the operator<< below; the defaulted
// == compares all three strings.
struct Ids {
    std::string uid, gid, groups;
    bool operator==(const Ids &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Ids &ids) {
    return os << "uid " << ids.uid << " gid " << ids.gid << " groups " << ids.groups;
}

// Each id triple reads real, effective and saved in that order, e.g. "0,4201,0" is real 0,
// effective 4201, saved 0.
Ids CurrentIds() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    auto triple = [](unsigned a, unsigned b, unsigned c) {
        return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
    };
    std::vector<gid_t> groups(64);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    // If getgroups fails, for example with more than 64 groups, it returns -1; max turns that into
    // an empty list instead of a negative size. Sorting makes the list independent of the kernel's
    // order.
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    std::sort(groups.begin(), groups.end());
    std::string list;
    for (gid_t g : groups) {
        if (!list.empty())
            list += ',';
        list += std::to_string(g);
    }
    return {triple(ru, eu, su), triple(rg, eg, sg), list};
}

// A small file with the given owner and group under /run/qtest.
std::string OwnedFile(const std::string &name, uid_t uid, gid_t gid) {
    std::string path = "/run/qtest/" + name;
    EXPECT_TRUE(qtest::WriteAll(path, "#!/bin/sh\n"));
    // Only the owner and group matter: the calls that take a program path switch to the file's
    // owner, as the initgroups(qtest, 4201) lines below show for a file owned by qtest.
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    return path;
}

const Ids kRoot{"0,0,0", "0,0,0", "0"};
// In a full switch all three ids change. In an effective-only switch the real and saved ids stay
// 0, which is what lets root be regained later.
const Ids kUserFull{"4201,4201,4201", "4201,4201,4201", "4201,4300"};
const Ids kUserEffective{"0,4201,0", "0,4201,0", "4201,4300"};
const Ids kOtherFull{"4202,4202,4202", "4202,4202,4202", "4202"};

TEST(Credentials, EffectiveOnlySwitchCanBeUndoneAFullOneCannot) {
    QTEST_NEEDS_ROOT();
    RunInChild(kUsers, [] {
        // Supplementary groups are cut to 0 first, so the starting state is known.
        ASSERT_EQ(setgroups(1, std::vector<gid_t>{0}.data()), 0);
        std::string file = OwnedFile("prog", qtest::kUserId, 0);
        // Called once to drain what was logged so far; the checks below then see only lines
        // written by the switches.
        qtest::SyslogLines();

        EXPECT_TRUE(ResetCredentialsByName(std::string("qtest"), true));
        EXPECT_EQ(CurrentIds(), kUserEffective);

        // Root is regained first, so another user can follow.
        struct passwd *pw = getpwnam("qother");
        ASSERT_NE(pw, nullptr);
        // A full switch to qother succeeds from the effective-only state because the saved uid is
        // still 0.
        EXPECT_TRUE(ResetCredentials(pw, false));
        EXPECT_EQ(CurrentIds(), kOtherFull);
        EXPECT_TRUE(qtest::SyslogLines().empty()) << "a success logged";

        // No way back after a full switch.
        EXPECT_FALSE(ResetCredentials(pw, true));
        EXPECT_FALSE(ResetCredentialsByName("qtest", false));
        EXPECT_FALSE(ResetCredentialsByExecutable(file, true));
        EXPECT_FALSE(ResetCredentialsByNameImpl("qtest", true));
        EXPECT_FALSE(ResetCredentialsByExecutableImpl(file.c_str(), true));
        // The three wrappers refuse with their own message. The two Impl calls go as far as
        // initgroups, which fails with EPERM once root is gone. Neither kind changes the ids.
        EXPECT_EQ(qtest::SyslogTexts(kAuthErr),
                  (std::vector<std::string>{
                      "ERROR: You shall not pass by ResetCredentials!",
                      "ERROR: You shall not pass by ResetCredentialsByName!",
                      "ERROR: You shall not pass by ResetCredentialsByExecutable!",
                      "ERROR: initgroups(qtest, 4201) [Operation not permitted]",
                      "ERROR: initgroups(qtest, 4201) [Operation not permitted]",
                  }));
        EXPECT_EQ(CurrentIds(), kOtherFull);
    });
}

TEST(Credentials, FullSwitchByName) {
    QTEST_NEEDS_ROOT();
    RunInChild(kUsers, [] {
        // Passing false asks for a full switch: every uid becomes 4201.
        EXPECT_TRUE(ResetCredentialsByNameImpl(std::string("qtest"), false));
        EXPECT_EQ(CurrentIds(), kUserFull);
    });
}

TEST(Credentials, ProgramFileGroupDecidesTheStrength) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        uid_t owner;
        gid_t group;
        Ids want;
    } cases[] = {
        {"group 1", qtest::kUserId, 1, kUserEffective},
        {"group 0", qtest::kUserId, 0, kUserFull},
        {"group 100", qtest::kUserId, 100, kUserFull},
        {"owner's own group", qtest::kOtherId, qtest::kOtherId, kOtherFull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        RunInChild(kUsers, [&] {
            std::string file = OwnedFile("prog", c.owner, c.group);
            EXPECT_TRUE(ResetCredentialsByExecutableImpl(file, true));
            EXPECT_EQ(CurrentIds(), c.want);
            // Only after an effective-only switch can SetEffectiveIds(0, 0) bring root back, since
            // real and saved ids are still 0.
            if (c.group == 1) {
                EXPECT_TRUE(SetEffectiveIds(0, 0)) << "root could not be regained";
                EXPECT_EQ(CurrentIds().uid, "0,0,0");
            }
            EXPECT_TRUE(qtest::SyslogLines().empty());
        });
    }
}

TEST(Credentials, SymbolicLinkJudgedByItselfUnlessFollowed) {
    QTEST_NEEDS_ROOT();
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "follow" : "no follow");
        RunInChild(kUsers, [&] {
            std::string target = OwnedFile("target", qtest::kUserId, 0);
            std::string link = "/run/qtest/link";
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            // The link itself gets qother and group 1, while the target has qtest and group 0.
            // Following gives the target's full switch; not following gives the link's
            // effective-only switch.
            ASSERT_EQ(lchown(link.c_str(), qtest::kOtherId, 1), 0);
            EXPECT_TRUE(ResetCredentialsByExecutable(link.c_str(), follow));
            // qother's only group is 4202, so no 4300 appears here.
            const Ids otherEffective{"0,4202,0", "0,4202,0", "4202"};
            EXPECT_EQ(CurrentIds(), follow ? kUserFull : otherEffective);
        });
    }
}

TEST(Credentials, FailuresLogAndChangeNothing) {
    QTEST_NEEDS_ROOT();
    RunInChild(kUsers, [] {
        ASSERT_EQ(setgroups(1, std::vector<gid_t>{0}.data()), 0);
        // The owner id is known to no user, so looking it up by uid fails, as the 5555 message
        // shows.
        std::string unknownOwner = OwnedFile("unknown", qtest::kUnknownId, 0);
        qtest::SyslogLines();
        // The calls run while the array is built, in the order written, so their log lines come
        // out in the same order as want.
        struct Case {
            bool ok;
            const char *szMessage;
        } cases[] = {
            {ResetCredentialsByName("nosuchuser", false),
             "ERROR: getpwnam(nosuchuser) [Name not found]"},
            {ResetCredentialsByNameImpl("nosuchuser", true),
             "ERROR: getpwnam(nosuchuser) [Name not found]"},
            {ResetCredentialsByExecutableImpl(nullptr, true), "ERROR: path shall NOT be NULL"},
            {ResetCredentialsByExecutable("/run/qtest/missing", false),
             "ERROR: stat(/run/qtest/missing) [No such file or directory]"},
            {ResetCredentialsByExecutable(unknownOwner, true),
             "ERROR: getpwuid(5555) [UID not found]"},
        };
        std::vector<std::string> want;
        for (const auto &c : cases) {
            EXPECT_FALSE(c.ok) << c.szMessage;
            want.push_back(c.szMessage);
        }
        EXPECT_EQ(qtest::SyslogTexts(kAuthErr), want);
        // After every failure the process is still root, with the group list set to 0 above.
        EXPECT_EQ(CurrentIds(), kRoot);
    });
}

} // namespace
