// Version records: reading the package's and the installed system's VERSION keys.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "sandbox.hpp"
#include "common/updater.h"
#include "common/version.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Lines of key=value with bare values, in the map's sorted key order; an empty map gives an empty
// file.
std::string KeyValueText(const Keys &keys) {
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=" + v + "\n";
    return text;
}

// Applies the changes of a case: a value of std::nullopt removes the key.
Keys With(Keys keys, const std::map<std::string, std::optional<std::string>> &changes) {
    // keys is taken by value, so the shared constants stay as they are and each case gets its own
    // copy.
    for (const auto &[k, v] : changes) {
        if (v)
            keys[k] = *v;
        else
            keys.erase(k);
    }
    return keys;
}

// The platform file's keys; os_name and unique come back in the system record.
const Keys kPlatform = {{"unique", "quor_x86_qs1"}, {"os_name", "QOM2"}, {"supportraid", "no"}};
// Major 6 and minor 2 give nVersion 602, that is, major times 100 plus minor.
const Keys kSystem = {{"majorversion", "6"},
                      {"minorversion", "2"},
                      {"buildphase", "3"},
                      {"buildnumber", "25556"},
                      {"productversion", "6.2-beta"}};
// Version 7.1 gives 701; extractsize is past what a 32-bit int holds, so it must be read as a
// 64-bit size.
const Keys kPackage = {{"unique", "quor_x86_qs1"},    {"majorversion", "7"},
                       {"minorversion", "1"},         {"buildphase", "2"},
                       {"buildnumber", "41890"},      {"productversion", "7.1"},
                       {"extractsize", "5000000000"}, {"packageextractsize", "512"},
                       {"indexdbextractsize", "128"}, {"quorhdpackimgextractsize", "64"}};

// The root /tmpRoot joined to a path that starts with a slash, hence the two slashes that the log
// patterns match.
constexpr const char kSysConf[] = "/tmpRoot//etc.defaults/quorinfo.conf";
constexpr const char kSysVersion[] = "/tmpRoot//etc.defaults/VERSION";

// True when every byte still holds the 0x5A fill, that is, when nothing was written into the
// record.
bool IsUntouched(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0x5A)
            return false;
    return true;
}

struct SysCase {
    const char *szName;
    std::optional<Keys> platform; // nullopt: no file
    std::optional<Keys> version;
    int iResult;
    int iErr;         // stored through pErr; -99: nothing stored
    std::string log;  // the one error line expected (pattern), "" for none
    bool blFilled;    // the record was written
    int nVersion;     // when filled
    const char *szOs; // when filled
    const char *szProd;
};

// Writes only the files a case asks for under tmpRoot/etc.defaults, calls with the prefilled
// record and compares. A case that is not filled checks the record byte by byte and stops there.
void RunSystemCase(const SysCase &c) {
    qtest::Sandbox root;
    if (c.platform)
        root.WriteFile("tmpRoot/etc.defaults/quorinfo.conf", KeyValueText(*c.platform));
    if (c.version)
        root.WriteFile("tmpRoot/etc.defaults/VERSION", KeyValueText(*c.version));
    auto r = root.Run([&] {
        SYS_VERSION_INFO info;
        // Filled before the call, so a failure that writes nothing can be told apart from one that
        // writes zeros.
        std::memset(&info, 0x5A, sizeof info);
        int iErr = -99;
        // The error code is stored only on failure; -99 after a success shows that nothing was
        // stored.
        EXPECT_EQ(UPDTGetSystemInfo("/tmpRoot", &info, &iErr), c.iResult);
        EXPECT_EQ(iErr, c.iErr);
        if (!c.blFilled) {
            EXPECT_TRUE(IsUntouched(&info, sizeof info));
            return;
        }
        // Compared whenever the case says filled, including records the reader refuses after
        // writing them.
        EXPECT_EQ(info.nVersion, c.nVersion);
        EXPECT_STREQ(info.szOsName, c.szOs);
        EXPECT_STREQ(info.szProductVersion, c.szProd);
        // Filled cases all have a platform file, so at() finds unique.
        EXPECT_EQ(std::string(info.szUnique), c.platform->at("unique"));
    });
    // ok is the sandbox's verdict on the run; the case name marks which case failed.
    EXPECT_TRUE(r.ok) << c.szName;
    // No expected line means no line at all; otherwise exactly one, with the source file and a
    // line number in front.
    if (c.log.empty()) {
        EXPECT_TRUE(r.log.empty()) << c.szName << "\n" << r.Dump();
    } else {
        EXPECT_EQ(r.log.size(), 1u) << c.szName << "\n" << r.Dump();
        EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(get_system_info\.cpp:\d+ )" + c.log))
            << c.szName << "\n"
            << r.Dump();
    }
}

// Limits shown here: os_name up to 8 characters, else QOM without a log line; productversion up to
// 32, else empty with a log line but still success; majorversion 4, buildnumber 8, buildphase 16
// and unique 128 characters, else failure. nVersion is major times 100 plus minor modulo 100 as C
// computes it: minor 115 gives 615, and minor -5 gives 600 - 5 = 595. A buildnumber of 0 or an
// nVersion below 100 is refused after the record is filled.
TEST(UPDTGetSystemInfo, Table) {
    QTEST_NEEDS_ROOT();
    const std::string conf = kSysConf, ver = kSysVersion;
    // The invalid-record line quotes buildnumber, major and minor as written in the file, so abc
    // and 0x7 appear as text while the record counts them as 0; reading 0x7 stops at x.
    const std::string badRecord = R"(bad buildnumber or version of system in \[/tmpRoot\]: )";
    const SysCase cases[] = {
        {"complete", kPlatform, kSystem, 0, -99, "", true, 602, "QOM2", "6.2-beta"},
        {"no os_name", With(kPlatform, {{"os_name", std::nullopt}}), kSystem, 0, -99, "", true, 602,
         "QOM", "6.2-beta"},
        {"os_name at its limit", With(kPlatform, {{"os_name", "12345678"}}), kSystem, 0, -99, "",
         true, 602, "12345678", "6.2-beta"},
        {"os_name too long", With(kPlatform, {{"os_name", "123456789"}}), kSystem, 0, -99, "", true,
         602, "QOM", "6.2-beta"},
        {"no productversion", kPlatform, With(kSystem, {{"productversion", std::nullopt}}), 0, -99,
         "", true, 602, "QOM2", ""},
        {"productversion at its limit", kPlatform,
         With(kSystem, {{"productversion", std::string(32, 'p')}}), 0, -99, "", true, 602, "QOM2",
         "pppppppppppppppppppppppppppppppp"},
        {"productversion too long", kPlatform,
         With(kSystem, {{"productversion", std::string(33, 'p')}}), 0, -99,
         "fail to read porduct version in " + ver, true, 602, "QOM2", ""},
        {"minor 115", kPlatform, With(kSystem, {{"minorversion", "115"}}), 0, -99, "", true, 615,
         "QOM2", "6.2-beta"},
        {"version 100", kPlatform, With(kSystem, {{"majorversion", "1"}, {"minorversion", "0"}}), 0,
         -99, "", true, 100, "QOM2", "6.2-beta"},
        {"major at its limit", kPlatform, With(kSystem, {{"majorversion", "9999"}}), 0, -99, "",
         true, 999902, "QOM2", "6.2-beta"},
        {"negative minor", kPlatform, With(kSystem, {{"minorversion", "-5"}}), 0, -99, "", true,
         595, "QOM2", "6.2-beta"},
        // Numbers are decimal: a leading zero is no octal prefix.
        {"minor with a leading zero", kPlatform, With(kSystem, {{"minorversion", "08"}}), 0, -99,
         "", true, 608, "QOM2", "6.2-beta"},
        {"buildnumber at its limit", kPlatform, With(kSystem, {{"buildnumber", "99999999"}}), 0,
         -99, "", true, 602, "QOM2", "6.2-beta"},
        {"buildphase at its limit", kPlatform,
         With(kSystem, {{"buildphase", std::string(16, '7')}}), 0, -99, "", true, 602, "QOM2",
         "6.2-beta"},
        {"unique at its limit", With(kPlatform, {{"unique", std::string(128, 'u')}}), kSystem, 0,
         -99, "", true, 602, "QOM2", "6.2-beta"},
        // Failures before the record is written.
        {"no platform file", std::nullopt, kSystem, -1, UPDT_ERR_SYS_UNIQUE,
         "fail to read company in " + conf, false, 0, "", ""},
        {"no unique", With(kPlatform, {{"unique", std::nullopt}}), kSystem, -1, UPDT_ERR_SYS_UNIQUE,
         "fail to read company in " + conf, false, 0, "", ""},
        {"empty unique", With(kPlatform, {{"unique", ""}}), kSystem, -1, UPDT_ERR_SYS_UNIQUE,
         "fail to read company in " + conf, false, 0, "", ""},
        {"unique too long", With(kPlatform, {{"unique", std::string(129, 'u')}}), kSystem, -1,
         UPDT_ERR_SYS_UNIQUE, "fail to read company in " + conf, false, 0, "", ""},
        {"no version file", kPlatform, std::nullopt, -1, UPDT_ERR_SYS_VERSION,
         "fail to read major version in " + ver, false, 0, "", ""},
        {"empty version file", kPlatform, Keys{}, -1, UPDT_ERR_SYS_VERSION,
         "fail to read major version in " + ver, false, 0, "", ""},
        {"no majorversion", kPlatform, With(kSystem, {{"majorversion", std::nullopt}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read major version in " + ver, false, 0, "", ""},
        {"majorversion too long", kPlatform, With(kSystem, {{"majorversion", "10000"}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read major version in " + ver, false, 0, "", ""},
        {"no minorversion", kPlatform, With(kSystem, {{"minorversion", std::nullopt}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read minor version in " + ver, false, 0, "", ""},
        {"no buildphase", kPlatform, With(kSystem, {{"buildphase", std::nullopt}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read buildphase in " + ver, false, 0, "", ""},
        {"buildphase too long", kPlatform, With(kSystem, {{"buildphase", std::string(17, '7')}}),
         -1, UPDT_ERR_SYS_VERSION, "fail to read buildphase in " + ver, false, 0, "", ""},
        {"no buildnumber", kPlatform, With(kSystem, {{"buildnumber", std::nullopt}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read buildnumber in " + ver, false, 0, "", ""},
        {"buildnumber too long", kPlatform, With(kSystem, {{"buildnumber", "123456789"}}), -1,
         UPDT_ERR_SYS_VERSION, "fail to read buildnumber in " + ver, false, 0, "", ""},
        // An invalid record: filled all the same.
        {"buildnumber 0", kPlatform, With(kSystem, {{"buildnumber", "0"}}), -1,
         UPDT_ERR_SYS_VERSION, badRecord + "0, 6, 2", true, 602, "QOM2", "6.2-beta"},
        {"version 99", kPlatform, With(kSystem, {{"majorversion", "0"}, {"minorversion", "99"}}),
         -1, UPDT_ERR_SYS_VERSION, badRecord + "25556, 0, 99", true, 99, "QOM2", "6.2-beta"},
        {"major not a number", kPlatform, With(kSystem, {{"majorversion", "abc"}}), -1,
         UPDT_ERR_SYS_VERSION, badRecord + "25556, abc, 2", true, 2, "QOM2", "6.2-beta"},
        {"major written in hex", kPlatform, With(kSystem, {{"majorversion", "0x7"}}), -1,
         UPDT_ERR_SYS_VERSION, badRecord + "25556, 0x7, 2", true, 2, "QOM2", "6.2-beta"},
        {"major 0, minor 150", kPlatform,
         With(kSystem, {{"majorversion", "0"}, {"minorversion", "150"}}), -1, UPDT_ERR_SYS_VERSION,
         badRecord + "25556, 0, 150", true, 50, "QOM2", "6.2-beta"},
    };
    // Each case runs in its own sandbox, so files never carry over.
    for (const auto &c : cases)
        RunSystemCase(c);
}

TEST(UPDTGetSystemInfo, RootSlashAndNullArguments) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    // Only the platform file exists, so reading unique succeeds and the call fails at the major
    // version.
    root.WriteFile("etc.defaults/quorinfo.conf", KeyValueText(kPlatform));
    auto r = root.Run([] {
        SYS_VERSION_INFO info{};
        int iErr = -99;
        // No version file under "/": the path keeps its three slashes.
        EXPECT_EQ(UPDTGetSystemInfo("/", &info, &iErr), -1);
        EXPECT_EQ(iErr, UPDT_ERR_SYS_VERSION);
        iErr = -99;
        // Each null argument returns -1 with a bad parameters line and stores no error code, as
        // iErr still being -99 shows.
        EXPECT_EQ(UPDTGetSystemInfo(nullptr, &info, &iErr), -1);
        EXPECT_EQ(UPDTGetSystemInfo("/", nullptr, &iErr), -1);
        EXPECT_EQ(iErr, -99);
        // A null error pointer is refused too; nothing can be stored through it.
        EXPECT_EQ(UPDTGetSystemInfo("/", &info, nullptr), -1);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.LoggedLike(
        LOG_ERR,
        R"(get_system_info\.cpp:\d+ fail to read major version in ///etc\.defaults/VERSION)"))
        << r.Dump();
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(get_system_info\.cpp:\d+ bad parameters)"), 3) << r.Dump();
}

struct PatchCase {
    const char *szName;
    std::optional<std::string> version; // the file's text; nullopt: no file
    int iResult;
    int iErr;
    std::string log; // "" for none
    bool blFilled;
    int nVersion = -1; // when filled and not -1
};

// Used as given: the package's VERSION file is read directly inside it.
constexpr const char kUpdateDir[] = "/volume1/upd@te";

// mode holds the VERSION file's permission bits: 0644 unless a case needs the owner unable to read
// it.
void RunPatchCase(const PatchCase &c, mode_t mode = 0644) {
    qtest::Sandbox root;
    root.Mkdir("volume1/upd@te");
    if (c.version)
        root.WriteFile("volume1/upd@te/VERSION", *c.version, mode);
    auto r = root.Run([&] {
        PATCH_VERSION_INFO info;
        std::memset(&info, 0x5A, sizeof info);
        int iErr = -99;
        // iErr is written only on failure, as with the system reader.
        EXPECT_EQ(UPDTGetPatchInfo(kUpdateDir, &info, &iErr), c.iResult);
        EXPECT_EQ(iErr, c.iErr);
        if (!c.blFilled) {
            EXPECT_TRUE(IsUntouched(&info, sizeof info));
            return;
        }
        // A filled record is only checked to have some byte changed; nVersion is compared when the
        // case gives one.
        EXPECT_FALSE(IsUntouched(&info, sizeof info));
        if (c.nVersion != -1) {
            EXPECT_EQ(info.nVersion, c.nVersion) << c.szName;
        }
    });
    EXPECT_TRUE(r.ok) << c.szName;
    if (c.log.empty()) {
        EXPECT_TRUE(r.log.empty()) << c.szName << "\n" << r.Dump();
    } else {
        EXPECT_EQ(r.log.size(), 1u) << c.szName << "\n" << r.Dump();
        EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(get_patch_info\.cpp:\d+ )" + c.log))
            << c.szName << "\n"
            << r.Dump();
    }
}

// The full set of package keys in one record: numbers parsed from text, 7 and 1 giving nVersion
// 701, and the four sizes as 64-bit values.
TEST(UPDTGetPatchInfo, CompleteRecord) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile("volume1/upd@te/VERSION", KeyValueText(kPackage));
    auto r = root.Run([] {
        PATCH_VERSION_INFO info{};
        int iErr = -99;
        ASSERT_EQ(UPDTGetPatchInfo(kUpdateDir, &info, &iErr), 0);
        // Success stores no error code.
        EXPECT_EQ(iErr, -99);
        EXPECT_STREQ(info.szUnique, "quor_x86_qs1");
        EXPECT_STREQ(info.szProductVersion, "7.1");
        EXPECT_EQ(info.nMajor, 7);
        EXPECT_EQ(info.nMinor, 1);
        EXPECT_EQ(info.nBuildPhase, 2);
        EXPECT_EQ(info.nBuildNumber, 41890);
        EXPECT_EQ(info.nVersion, 701);
        EXPECT_EQ(info.llExtractSize, 5000000000LL);
        EXPECT_EQ(info.llPackageExtractSize, 512);
        EXPECT_EQ(info.llIndexdbExtractSize, 128);
        EXPECT_EQ(info.llQuorhdpackImgExtractSize, 64);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.Dump();
}

TEST(UPDTGetPatchInfo, Table) {
    QTEST_NEEDS_ROOT();
    // The brackets are escaped because the log patterns are regular expressions.
    const std::string file = "the file \\[/volume1/upd@te/VERSION\\]";
    const std::string badRecord =
        R"(bad buildnumber or version of patch in \[/volume1/upd@te/VERSION\]: )";
    // Each case's file is the complete package text with only its own keys changed.
    auto text = [](const std::map<std::string, std::optional<std::string>> &changes) {
        return KeyValueText(With(kPackage, changes));
    };
    // Unlike the system record, a missing or empty file logs the file's path, a missing or too
    // long unique fails without a log line, and a missing or too long productversion still
    // succeeds, the too long one with a log line. An extractsize of 128 digits fails.
    const PatchCase cases[] = {
        {"no file", std::nullopt, -1, UPDT_ERR_PATCH_VERSION, file, false},
        {"empty file", "", -1, UPDT_ERR_PATCH_VERSION, file, false},
        {"no unique", text({{"unique", std::nullopt}}), -1, UPDT_ERR_PATCH_UNIQUE, "", false},
        {"unique too long", text({{"unique", std::string(129, 'u')}}), -1, UPDT_ERR_PATCH_UNIQUE,
         "", false},
        {"unique at its limit", text({{"unique", std::string(128, 'u')}}), 0, -99, "", true},
        {"no majorversion", text({{"majorversion", std::nullopt}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new major version", false},
        {"majorversion too long", text({{"majorversion", "10000"}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new major version", false},
        {"no minorversion", text({{"minorversion", std::nullopt}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new minor version", false},
        {"no buildphase", text({{"buildphase", std::nullopt}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new build phase", false},
        {"no productversion", text({{"productversion", std::nullopt}}), 0, -99, "", true},
        {"productversion too long", text({{"productversion", std::string(33, 'p')}}), 0, -99,
         "Fail to read new product version", true},
        {"no buildnumber", text({{"buildnumber", std::nullopt}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new build number", false},
        {"buildnumber too long", text({{"buildnumber", "123456789"}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to read new build number", false},
        {"no extractsize", text({{"extractsize", std::nullopt}}), -1, UPDT_ERR_PATCH_VERSION,
         "Fail to get patch size", false},
        {"extractsize too long", text({{"extractsize", std::string(128, '1')}}), -1,
         UPDT_ERR_PATCH_VERSION, "Fail to get patch size", false},
        {"no packageextractsize", text({{"packageextractsize", std::nullopt}}), -1,
         UPDT_ERR_PATCH_VERSION, "Fail to get package size", false},
        {"no indexdbextractsize", text({{"indexdbextractsize", std::nullopt}}), -1,
         UPDT_ERR_PATCH_VERSION, "Fail to get indexdb size", false},
        {"no quorhdpackimgextractsize", text({{"quorhdpackimgextractsize", std::nullopt}}), -1,
         UPDT_ERR_PATCH_VERSION, "Fail to get quorhdpack size", false},
        {"buildnumber 0", text({{"buildnumber", "0"}}), -1, UPDT_ERR_PATCH_VERSION,
         badRecord + "0, 7, 1", true},
        {"version 99", text({{"majorversion", "0"}, {"minorversion", "99"}}), -1,
         UPDT_ERR_PATCH_VERSION, badRecord + "41890, 0, 99", true},
        {"version 100", text({{"majorversion", "1"}, {"minorversion", "0"}}), 0, -99, "", true,
         100},
        // Only the last two decimal digits of the minor version count.
        {"minor 115", text({{"minorversion", "115"}}), 0, -99, "", true, 715},
        {"minor with a leading zero", text({{"minorversion", "08"}}), 0, -99, "", true, 708},
        {"major written in hex", text({{"majorversion", "0x7"}}), -1, UPDT_ERR_PATCH_VERSION,
         badRecord + "41890, 0x7, 1", true, 1},
    };
    // Each case runs in its own sandbox with the file's mode 0644.
    for (const auto &c : cases)
        RunPatchCase(c);
}

// The file must be a regular file that its owner can read; both refusals store
// UPDT_ERR_PATCH_VERSION and log the file's path.
TEST(UPDTGetPatchInfo, VersionMustBeAnOwnerReadableRegularFile) {
    QTEST_NEEDS_ROOT();
    const std::string file = "the file \\[/volume1/upd@te/VERSION\\]";
    // Readable by group and others only.
    RunPatchCase(
        {"owner cannot read", KeyValueText(kPackage), -1, UPDT_ERR_PATCH_VERSION, file, false},
        0044);
    // A directory in its place.
    qtest::Sandbox root;
    // A directory under the VERSION name, in a sandbox separate from the case above.
    root.Mkdir("volume1/upd@te/VERSION");
    auto r = root.Run([] {
        PATCH_VERSION_INFO info{};
        int iErr = -99;
        // A directory is refused the same way as a missing file.
        EXPECT_EQ(UPDTGetPatchInfo(kUpdateDir, &info, &iErr), -1);
        EXPECT_EQ(iErr, UPDT_ERR_PATCH_VERSION);
        // Reset so the null-argument calls can show that they store nothing.
        iErr = -99;
        EXPECT_EQ(UPDTGetPatchInfo(nullptr, &info, &iErr), -1);
        EXPECT_EQ(UPDTGetPatchInfo(kUpdateDir, nullptr, &iErr), -1);
        EXPECT_EQ(UPDTGetPatchInfo(kUpdateDir, &info, nullptr), -1);
        EXPECT_EQ(iErr, -99);
        // A directory name too long for the path is refused, not cut.
        std::string longDir = "/volume1/" + std::string(600, 'd');
        // Refusing the long name stores an error code, unlike the null arguments.
        EXPECT_EQ(UPDTGetPatchInfo(longDir.c_str(), &info, &iErr), -1);
        EXPECT_EQ(iErr, UPDT_ERR_PATCH_VERSION);
    });
    EXPECT_TRUE(r.ok);
    // This line comes from the directory case; the mode case checked its own line in RunPatchCase.
    EXPECT_TRUE(r.LoggedLike(LOG_ERR, R"(get_patch_info\.cpp:\d+ )" + file)) << r.Dump();
    // One bad parameters line per null argument, three in all.
    EXPECT_EQ(r.CountLike(LOG_ERR, R"(get_patch_info\.cpp:\d+ bad parameters)"), 3) << r.Dump();
}

} // namespace
