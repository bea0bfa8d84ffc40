// The fixed tables of the service configurations (the key table and the
// schema of default files), each row written out here and then shown at work,
// and the failure paths around them: the enumeration's mkdir and move, a
// read-only layer directory, a default file that is no object, the argument
// messages, and the failure lines of the failure end's reset of the start
// reason.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "qlibc.h"
#include "quor/service.h"
#include "quor/servicecfg.h"
#include "run/update_run.h"
#include "sandbox.hpp"
#include "temp_files.hpp"

namespace {

using qtest::CountErr;

const std::string kDefaultDir = "usr/quor/etc/quorservice.d/";
const std::string kOverrideDir = "usr/quor/etc/quorservice.override/";
const std::string kRuntimeDir = "run/quorservice/service/";
const std::string kBase = R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}})";

std::string Text(const char *sz) {
    return sz == nullptr ? "(top level)" : sz;
}

// The same text, with the characters of a regular expression escaped.
std::string Quote(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

json_object *Member(json_object *pObj, const char *szKey) {
    json_object *pOut = nullptr;
    return pObj != nullptr && json_object_object_get_ex(pObj, szKey, &pOut) ? pOut : nullptr;
}

// The strings of the array at parent/key of the file, or {"<none>"} when the
// file or the member is missing.
std::vector<std::string> FileArray(const std::string &path, const char *szParent,
                                   const char *szKey) {
    json_object *pRoot = json_object_from_file(path.c_str());
    json_object *pBox = szParent == nullptr ? pRoot : Member(pRoot, szParent);
    json_object *pArr = Member(pBox, szKey);
    std::vector<std::string> out;
    if (pArr == nullptr || !json_object_is_type(pArr, json_type_array)) {
        out.emplace_back("<none>");
    } else {
        for (std::size_t i = 0; i < json_object_array_length(pArr); ++i)
            out.emplace_back(json_object_get_string(json_object_array_get_idx(pArr, i)));
    }
    json_object_put(pRoot);
    return out;
}

// ---- the key table --------------------------------------------------------

struct KeyRow {
    SERVICECFG_INFO_TYPE infoType;
    const char *szKey;
    const char *szParent;
    SERVICECFG_CONFIG_TYPE layer;
};

// Where each list-valued item lives and the layer its changes go to.
const KeyRow kKeyRows[] = {
    {0x001, "volume", "required_resource", 1},
    {0x002, "share", "required_resource", 1},
    {0x080, "custom", nullptr, 2},
    {0x004, "upstart", "init_job_map", 1},
    {0x008, "sysv", "init_job_map", 1},
    {0x010, "required_quorservice", nullptr, 1},
    {0x020, "conflict_quorservice", nullptr, 1},
    {0x040, "firewall_section_map", nullptr, 1},
    {0x100, "request_service", nullptr, 1},
};

TEST(ServiceCfgTables, KeyTableRowsAsWritten) {
    const SERVICECFG_CONFIG_KEY *pTable = QUORServiceCfgConfigKeyTableGet();
    ASSERT_EQ(pTable, gServiceCfgConfigKeyTable);
    std::size_t n = 0;
    for (const KeyRow &want : kKeyRows) {
        const SERVICECFG_CONFIG_KEY &row = pTable[n++];
        ASSERT_NE(row.szKey, nullptr) << "the table ends before row " << n;
        EXPECT_EQ(row.infoType, want.infoType) << want.szKey;
        EXPECT_STREQ(row.szKey, want.szKey);
        EXPECT_EQ(Text(row.szParent), Text(want.szParent)) << want.szKey;
        EXPECT_EQ(row.layer, want.layer) << want.szKey;
    }
    const SERVICECFG_CONFIG_KEY &end = pTable[n];
    EXPECT_EQ(end.szKey, nullptr);
    EXPECT_EQ(end.szParent, nullptr);
    EXPECT_EQ(end.infoType, 0u);
    EXPECT_EQ(end.layer, 0);
}

// Each item, changed once: the new list lands in the row's layer file at the
// row's place, the other layers stay as they were, and the merge reads it
// back (no layer above the written one holds the member).
TEST(ServiceCfgTables, EachItemIsWrittenToItsLayer) {
    QTEST_NEEDS_ROOT();
    const std::string kLayerDirs[] = {kDefaultDir, kOverrideDir, kRuntimeDir};
    const std::string kDefault =
        R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"yes"})";
    for (const KeyRow &row : kKeyRows) {
        SCOPED_TRACE(row.szKey);
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "svc.cfg", kDefault);
        auto r = root.Run([&] {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            QLIBCSzListAppend(&pList, "one");
            QLIBCSzListAppend(&pList, "two");
            EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", row.infoType, pList), 0);
            QLIBCSzListReset(pList);
            EXPECT_EQ(QUORServiceCfgConfigInfoGet("svc", row.infoType, &pList), 0);
            ASSERT_EQ(pList->nItem, 2);
            EXPECT_STREQ(QLIBCSzListGet(pList, 0), "one");
            EXPECT_STREQ(QLIBCSzListGet(pList, 1), "two");
            QLIBCSzListFree(pList);
        });
        EXPECT_TRUE(r.ok) << r.Dump();
        for (int layer = 0; layer < 3; ++layer) {
            const std::string path = root.HostPath(kLayerDirs[layer] + "svc.cfg");
            if (layer == row.layer) {
                EXPECT_EQ(FileArray(path, row.szParent, row.szKey),
                          (std::vector<std::string>{"one", "two"}))
                    << "layer " << layer << ": " << qtest::ReadAll(path);
            } else if (layer == SERVICECFG_CONFIG_DEFAULT) {
                EXPECT_EQ(qtest::ReadAll(path), kDefault);
            } else {
                EXPECT_EQ(qtest::ReadAll(path, "<no file>"), "<no file>") << "layer " << layer;
            }
        }
    }
}

// ---- the schema ------------------------------------------------------------

struct SchemaRow {
    const char *szKey;
    const char *szParent;
    json_type type;
    bool blOptional;
};

const SchemaRow kSchemaRows[] = {
    {"service_name", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_quorservice", nullptr, json_type_array, true},
    {"conflict_quorservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

TEST(ServiceCfgTables, SchemaRowsAsWritten) {
    std::size_t n = 0;
    for (const SchemaRow &want : kSchemaRows) {
        const SERVICECFG_SCHEMA_ENTRY &row = gServiceCfgSchema[n++];
        ASSERT_NE(row.szKey, nullptr) << "the schema ends before row " << n;
        EXPECT_STREQ(row.szKey, want.szKey);
        EXPECT_EQ(Text(row.szParent), Text(want.szParent)) << want.szKey;
        EXPECT_EQ(row.iJsonType, static_cast<int32_t>(want.type)) << want.szKey;
        EXPECT_EQ(row.blOptional, want.blOptional ? 1 : 0) << want.szKey;
    }
    EXPECT_EQ(gServiceCfgSchema[n].szKey, nullptr);
}

// A valid default file with the row's member set to the value (its parent
// made when missing).
std::string WithMember(const SchemaRow &row, json_object *pValue) {
    json_object *pRoot = json_tokener_parse(kBase.c_str());
    json_object *pBox = pRoot;
    if (row.szParent != nullptr) {
        pBox = Member(pRoot, row.szParent);
        if (pBox == nullptr) {
            pBox = json_object_new_object();
            json_object_object_add(pRoot, row.szParent, pBox);
        }
    }
    json_object_object_add(pBox, row.szKey, pValue);
    std::string text = json_object_to_json_string(pRoot);
    json_object_put(pRoot);
    return text;
}

json_object *ValueOf(json_type type) {
    switch (type) {
    case json_type_string:
        return json_object_new_string("x");
    case json_type_array: {
        json_object *pArr = json_object_new_array();
        json_object_array_add(pArr, json_object_new_string("x"));
        return pArr;
    }
    default: {
        json_object *pObj = json_object_new_object();
        json_object *pArr = json_object_new_array();
        json_object_array_add(pArr, json_object_new_string("x"));
        json_object_object_add(pObj, "upstart", pArr);
        return pObj;
    }
    }
}

int Validate(const std::string &content) {
    static const qtest::TempDir dir;
    const std::string path = dir / "svc.cfg";
    qtest::WriteAll(path, content);
    QLIBCErrorSet(0, nullptr, 0);
    return QUORServiceCfgValidate(path.c_str());
}

// Every row at work: its member passes with its own type and fails with
// each of the other two; a required member cannot be left out, an optional
// one can, also as JSON null.
TEST(ServiceCfgTables, EachSchemaRowChecksItsType) {
    ASSERT_EQ(Validate(kBase), 0);
    for (const SchemaRow &row : kSchemaRows) {
        SCOPED_TRACE(row.szKey);
        for (json_type type : {json_type_string, json_type_array, json_type_object}) {
            const std::string content = WithMember(row, ValueOf(type));
            EXPECT_EQ(Validate(content), type == row.type ? 0 : -1) << content;
            if (type != row.type) {
                EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_FORMAT);
            }
        }
        const std::string withNull = WithMember(row, nullptr);
        EXPECT_EQ(Validate(withNull), row.blOptional ? 0 : -1) << withNull;
    }
}

// ---- failure paths of the readers and of the listing ------------------------

TEST(ServiceCfgTables, ArgumentMessagesOfThePathAndObjectReaders) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    auto r = root.Run([] {
        char sz[64];
        EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_DEFAULT, nullptr, sz, sizeof sz),
                  -1);
        EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_DEFAULT, "a", nullptr, 64), -1);
        EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_DEFAULT, "a", sz, 0), -1);
        EXPECT_EQ(QUORServiceCfgRootObjectGetByType(nullptr, SERVICECFG_CONFIG_RUNTIME), nullptr);
        EXPECT_EQ(QUORServiceCfgRootObjectGet(nullptr), nullptr);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
        // Another layer number is refused without a line.
        EXPECT_EQ(QUORServiceCfgConfigPathGet(7, "a", sz, sizeof sz), -1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Invaild Argument (((void *)0) != szServ)=[0]")), 3) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Invaild Argument (((void *)0) != szPath)=[0]")), 1) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Invaild Argument (0 < cbPath)=[0]")), 1) << r.Dump();
    EXPECT_EQ(r.log.size(), 5u) << r.Dump();
}

// A default file whose whole value is an array is refused before the
// validation: its own line, no schema message.
TEST(ServiceCfgTables, DefaultFileThatIsAnArray) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", R"([{"auto_start":"yes"}])");
    auto r = root.Run([] {
        EXPECT_EQ(QUORServiceCfgRootObjectGetByType("svc", SERVICECFG_CONFIG_DEFAULT), nullptr);
        EXPECT_EQ(QUORServiceCfgRootObjectGet("svc"), nullptr);
        char sz[8];
        EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "auto_start", sz, sizeof sz), -1);
        EXPECT_EQ(QUORServiceIsEnabled("svc"), 0);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Incorrect object format on service [svc]")), 4) << r.Dump();
    EXPECT_EQ(CountErr(r, ".*CheckFromat failed|.*is not a json type object"), 0) << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "svc.cfg")), R"([{"auto_start":"yes"}])");
}

// The error directory already there: its mkdir is logged with its errno and
// the move goes on. An error path that is a file: the move fails, is logged,
// and the invalid file stays; the listing still succeeds.
TEST(ServiceCfgTables, EnumMkdirAndMoveFailures) {
    QTEST_NEEDS_ROOT();
    const std::string kDir = "/usr/quor/etc/quorservice.d";
    {
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "good.cfg", kBase);
        root.WriteFile(kDefaultDir + "bad.cfg", "[]");
        root.Mkdir(kDefaultDir + "error");
        auto r = root.Run([] {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            EXPECT_EQ(QUORServiceCfgEnum(&pList), 0);
            ASSERT_EQ(pList->nItem, 1);
            EXPECT_STREQ(QLIBCSzListGet(pList, 0), "/usr/quor/etc/quorservice.d/good.cfg");
            QLIBCSzListFree(pList);
        });
        EXPECT_TRUE(r.ok) << r.Dump();
        EXPECT_EQ(CountErr(r, Quote("Failed to mkdir [" + kDir + "/error] errno=17/File exists")),
                  1)
            << r.Dump();
        EXPECT_EQ(CountErr(r, "Failed to move file.*"), 0) << r.Dump();
        EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "error/bad.cfg")), "[]");
    }
    {
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "good.cfg", kBase);
        root.WriteFile(kDefaultDir + "bad.cfg", "[]");
        root.WriteFile(kDefaultDir + "error", "a file in the way");
        auto r = root.Run([] {
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            EXPECT_EQ(QUORServiceCfgEnum(&pList), 0);
            EXPECT_EQ(pList->nItem, 1);
            QLIBCSzListFree(pList);
        });
        EXPECT_TRUE(r.ok) << r.Dump();
        EXPECT_EQ(CountErr(r, Quote("Failed to mkdir [" + kDir + "/error] errno=17/File exists")),
                  1)
            << r.Dump();
        EXPECT_EQ(CountErr(r, Quote("Failed to move file [" + kDir + "/bad.cfg] to [" + kDir +
                                    "/error/bad.cfg] errno=20/Not a directory")),
                  1)
            << r.Dump();
        EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "bad.cfg")), "[]");
        EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "error")), "a file in the way");
    }
}

// Layer directories on a file system mounted read-only: the default
// directory cannot take the error directory (so the move finds no target
// directory) and keeps its invalid file, and a change of an item cannot make
// its temporary file.
TEST(ServiceCfgTables, ReadOnlyLayerDirectories) {
    QTEST_NEEDS_ROOT();
    const std::string kDir = "/usr/quor/etc/quorservice.d";
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kBase);
    root.WriteFile(kDefaultDir + "bad.cfg", "[]");
    root.WriteFile(kRuntimeDir + "svc.cfg", R"({"custom":["old"]})");
    auto r = root.Run([&] {
        for (const char *szDir : {"/usr/quor/etc/quorservice.d", "/run/quorservice/service"}) {
            ASSERT_EQ(::mount(szDir, szDir, nullptr, MS_BIND, nullptr), 0) << szDir;
            ASSERT_EQ(::mount(nullptr, szDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                      0)
                << szDir;
        }
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceCfgEnum(&pList), 0);
        EXPECT_EQ(pList->nItem, 1);
        QLIBCSzListReset(pList);
        QLIBCSzListAppend(&pList, "new");
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, pList), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OPEN_FAILED);
        QLIBCSzListFree(pList);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(
        CountErr(r, Quote("Failed to mkdir [" + kDir + "/error] errno=30/Read-only file system")),
        1)
        << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Failed to move file [" + kDir + "/bad.cfg] to [" + kDir +
                                "/error/bad.cfg] errno=2/No such file or directory")),
              1)
        << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "svc.cfg")), R"({"custom":["old"]})");
}

// ---- the failure end's reset of the start reason ----------------------------

const std::string kPackage =
    R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"yes"})";

// No default directory: the services cannot be listed.
TEST(ServiceReasonReset, ListingFailureIsLogged) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    auto r = root.Run([] { UPDTResetServiceReason(); });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, R"(Failed to enum service \[0x[0-9A-F]{4} \S+:\d+\])"), 1) << r.Dump();
    EXPECT_EQ(CountErr(r, R"(Failed to enum service \[0x0000 .*)"), 0) << r.Dump();
}

// The write of the remaining reasons fails (a read-only runtime directory):
// the line carries the write's error state and the file stays as it was.
TEST(ServiceReasonReset, FailedWriteIsLogged) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "pkg.cfg", kPackage);
    root.WriteFile(kRuntimeDir + "pkg.cfg", R"({"custom":["qom-upgrade","boot"]})");
    auto r = root.Run([] {
        const char *szDir = "/run/quorservice/service";
        ASSERT_EQ(::mount(szDir, szDir, nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, szDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        UPDTResetServiceReason();
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Failed to reset pkg [0x0900 ") + R"(\S+:\d+\])"), 1) << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "pkg.cfg")),
              R"({"custom":["qom-upgrade","boot"]})");
}

// A rename that fails on its own (the runtime file is a directory, its
// directory writable): the line carries the rename's error.
TEST(ServiceReasonReset, FailedRenameIsLogged) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "pkg.cfg",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"yes",
                       "custom":["qom-upgrade","boot"]})");
    root.WriteFile(kDefaultDir + "plain.cfg",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},
                       "custom":["qom-upgrade"]})");
    root.WriteFile(kRuntimeDir + "pkg.cfg/keep", "k");
    auto r = root.Run([] { UPDTResetServiceReason(); });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Failed to reset pkg [0x2800 ") + R"(\S+:\d+\])"), 1) << r.Dump();
    EXPECT_EQ(CountErr(r, "Failed to reset plain.*"), 0) << r.Dump();
    EXPECT_EQ(r.log.size(), 1u) << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "pkg.cfg/keep")), "k");
}

// The failure end without a readable build number: logged with the reader's
// error state, then handled like any build other than 7135.
TEST(ServiceReasonReset, FailureEndWithoutBuildNumber) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "pkg.cfg", kPackage);
    root.WriteFile(kRuntimeDir + "pkg.cfg", R"({"custom":["qom-upgrade"]})");
    auto r = root.Run([] { EXPECT_EQ(UPDTFailureEnd(UPDT_STAGE_ANALYSIS, 12), 12); });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, R"(Failed to get build number \[0x[0-9A-F]{4} \S+:\d+\])"), 1)
        << r.Dump();
    EXPECT_EQ(CountErr(r, R"(Failed to get build number \[0x0000 .*)"), 0) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("No need to reset reason for v. ")), 1) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Failed to accomplish the update! (errno = 12)")), 1) << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "pkg.cfg")),
              R"({"custom":["qom-upgrade"]})");
    EXPECT_EQ(qtest::ReadAll(root.HostPath("tmp/update.progress")).substr(0, 6), "A:-12:");
}

// On build 7135 the failure end resets: with a version file that names it
// and a package service that holds the reason, the reason goes.
TEST(ServiceReasonReset, FailureEndOnBuild7135) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile("etc.defaults/VERSION", "buildnumber=\"7135\"\n");
    root.WriteFile(kDefaultDir + "pkg.cfg", kPackage);
    root.WriteFile(kRuntimeDir + "pkg.cfg", R"({"custom":["qom-upgrade","boot"]})");
    auto r = root.Run([] { EXPECT_EQ(UPDTFailureEnd(UPDT_STAGE_PATCH, 20), 20); });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(CountErr(r, Quote("Start reset reason for v.7135 ")), 1) << r.Dump();
    EXPECT_EQ(FileArray(root.HostPath(kRuntimeDir + "pkg.cfg"), nullptr, "custom"),
              (std::vector<std::string>{"boot"}));
}

// A default file too large to be read is passed over, not taken for a
// failure of the whole listing: the other package services still lose the
// reason. A service whose runtime layer is too large keeps it (the layer
// is neither read nor written over).
TEST(ServiceReasonReset, OversizedLayersArePassedOver) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    const std::string kBlanks(4 * 1024 * 1024, ' ');
    const std::string kBig = kPackage + kBlanks;
    const std::string kHeld = R"({"custom":["qom-upgrade"]})" + kBlanks;
    root.WriteFile("etc.defaults/VERSION", "buildnumber=\"7135\"\n");
    root.WriteFile(kDefaultDir + "big.cfg", kBig);
    root.WriteFile(kDefaultDir + "pkg.cfg", kPackage);
    root.WriteFile(kRuntimeDir + "pkg.cfg", R"({"custom":["qom-upgrade","boot"]})");
    root.WriteFile(kDefaultDir + "held.cfg", kPackage);
    root.WriteFile(kRuntimeDir + "held.cfg", kHeld);
    auto r = root.Run([] { EXPECT_EQ(UPDTFailureEnd(UPDT_STAGE_PATCH, 20), 20); });
    EXPECT_TRUE(r.ok) << r.Dump();
    for (const auto &[path, size] : {std::pair{kDefaultDir + "big.cfg", kBig.size()},
                                     std::pair{kRuntimeDir + "held.cfg", kHeld.size()}})
        EXPECT_EQ(CountErr(r, Quote("[/" + path + "] is too large to be a service configuration (" +
                                    std::to_string(size) + " bytes)")),
                  1)
            << path << r.Dump();
    EXPECT_EQ(CountErr(r, "Failed to enum service.*"), 0) << r.Dump();
    EXPECT_EQ(FileArray(root.HostPath(kRuntimeDir + "pkg.cfg"), nullptr, "custom"),
              (std::vector<std::string>{"boot"}));
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "held.cfg")), kHeld);
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "big.cfg")), kBig);
}

} // namespace
