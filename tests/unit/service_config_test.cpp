// Service configurations: schema, layer merge, list items, atomic layer
// writes and the listing of default files, run in a sandbox root that holds
// the fixed layer directories.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "quor/service.h"
#include "quor/servicecfg.h"
#include "sandbox.hpp"
#include "temp_files.hpp"
#include "texts.hpp"

namespace {

using qtest::DirNames;
using qtest::Exists;
using qtest::Items;
using qtest::Logged;

// These are the relative paths of the default, override and runtime layers under the sandbox root.
// Inside the sandbox each one is the same path with a leading slash, as the logged paths and
// QUORServiceCfgConfigPathGet's answers show.
const std::string kDefaultDir = "usr/quor/etc/quorservice.d/";
const std::string kOverrideDir = "usr/quor/etc/quorservice.override/";
const std::string kRuntimeDir = "run/quorservice/service/";

// A default file that passes the schema.
const std::string kValid = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";

// The same JSON value, whatever the layout of its text.
bool SameJson(json_object *pObj, const std::string &expected) {
    // A text that does not parse gives false instead of a match. The parsed value is released
    // whatever the outcome.
    json_object *pWant = json_tokener_parse(expected.c_str());
    bool same = pWant != nullptr && json_object_equal(pObj, pWant);
    json_object_put(pWant);
    return same;
}

// Used only in failure messages, so that a null result prints as "(null)".
std::string JsonText(json_object *pObj) {
    return pObj == nullptr ? "(null)" : json_object_to_json_string(pObj);
}

// A JSON file's parsed content equals the expected value.
bool FileHoldsJson(const std::string &path, const std::string &expected) {
    // A file that is missing or is not JSON gives a null object and therefore false. The object is
    // released in every case.
    json_object *pObj = json_object_from_file(path.c_str());
    bool same = pObj != nullptr && SameJson(pObj, expected);
    json_object_put(pObj);
    return same;
}

TEST(ServiceCfgValidate, SchemaTable) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        std::string content; // nullptr-like: "" means no file at all
        int iResult;
        int iCode;             // error state after a failure
        const char *szMessage; // the row's message, or nullptr for none
    } const cases[] = {
        {"valid", kValid, 0, 0, nullptr},
        {"valid with extras and null optionals",
         R"({"auto_start":"no","init_job_map":{"upstart":["a"],"sysv":null},"is_package":"yes",
             "custom":["qom-upgrade"],"required_resource":{"volume":["/volume1"]},"display_name":null})",
         0, 0, nullptr},
        {"no file", "", -1, QLIBC_ERR_NO_SUCH_FILE, nullptr},
        {"not JSON", "{auto_start", -1, QLIBC_ERR_BAD_FORMAT,
         "[/tmp/svc.cfg] is not a json format file."},
        {"whole value an array", "[1, 2]", -1, QLIBC_ERR_BAD_FORMAT,
         "[(null)] is not a json type object"},
        {"no auto_start", R"({"init_job_map":{"upstart":["a"]}})", -1, QLIBC_ERR_BAD_FORMAT,
         "required key [auto_start] not exist"},
        {"auto_start null", R"({"auto_start":null,"init_job_map":{"upstart":["a"]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "required key [auto_start] not exist"},
        {"auto_start a number", R"({"auto_start":1,"init_job_map":{"upstart":["a"]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[auto_start] json type is not correct"},
        {"optional string of another type",
         R"({"service_name":["x"],"auto_start":"yes","init_job_map":{"upstart":["a"]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[service_name] json type is not correct"},
        {"required_resource a string",
         R"({"auto_start":"yes","required_resource":"x","init_job_map":{"upstart":["a"]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[required_resource] is not a json type object"},
        // A parent that is JSON null is there and is no object.
        {"required_resource null",
         R"({"auto_start":"yes","required_resource":null,"init_job_map":{"upstart":["a"]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[required_resource] is not a json type object"},
        {"empty optional array",
         R"({"auto_start":"yes","required_resource":{"share":[]},"init_job_map":{"upstart":["a"]}})",
         -1, QLIBC_ERR_BAD_FORMAT, "[share] json array is empty"},
        {"no init_job_map", R"({"auto_start":"yes"})", -1, QLIBC_ERR_BAD_FORMAT,
         "required key [init_job_map] not exist"},
        {"init_job_map without upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["a"]}})",
         -1, QLIBC_ERR_BAD_FORMAT, "required key [upstart] not exist"},
        {"upstart empty", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[upstart] json array is empty"},
        {"upstart a string", R"({"auto_start":"yes","init_job_map":{"upstart":"a"}})", -1,
         QLIBC_ERR_BAD_FORMAT, "[upstart] json type is not correct"},
        {"empty later array",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"request_service":[]})", -1,
         QLIBC_ERR_BAD_FORMAT, "[request_service] json array is empty"},
    };
    // The first pass puts each row's content in a fresh temporary directory. An empty content
    // writes no file at all, which is how the "no file" row is built.
    for (const auto &c : cases) {
        qtest::TempDir dir;
        std::string path = dir / "svc.cfg";
        if (!c.content.empty())
            qtest::WriteAll(path, c.content);
        // The error state is cleared before each call, so a row that expects success also proves
        // the call left the code at 0.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUORServiceCfgValidate(path.c_str()), c.iResult) << c.szName;
        EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode) << c.szName;
    }
    // The messages, in a sandbox that catches the system log.
    for (const auto &c : cases) {
        // The second pass covers only rows that carry a message. Each one runs in its own sandbox,
        // where the file is always /tmp/svc.cfg, which is why the "not JSON" message names that
        // path.
        if (c.szMessage == nullptr)
            continue;
        qtest::Sandbox root;
        root.WriteFile("tmp/svc.cfg", c.content);
        auto r = root.Run([] { QUORServiceCfgValidate("/tmp/svc.cfg"); });
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(Logged(r, c.szMessage)) << c.szName << "\n" << r.Dump();
        // Every failing row except "not JSON" must also log the follow-up line that names the
        // file. The test does not expect that line after a parse failure.
        if (std::string(c.szName) != "not JSON") {
            EXPECT_TRUE(Logged(r, "[/tmp/svc.cfg] CheckFromat failed")) << c.szName;
        }
    }
}

TEST(ServiceCfgRootObjectGet, LayerTable) {
    QTEST_NEEDS_ROOT();
    // The merge works by top-level key: a member in a higher layer replaces the whole member below
    // it. For example, an override of {"share":["t"]} under required_resource drops the default's
    // volume list. In "runtime over both", custom comes from runtime (r1 over o1 over d1,d2),
    // auto_start "no" comes from the override, and pause is added by runtime.
    const std::string kDefault =
        R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["d1","d2"],
            "required_resource":{"volume":["/volume1"],"share":["s"]}})";
    // blOverLeft and blRunLeft tell whether each upper file still exists after the read. A layer
    // that parses but is not an object (an array or a string) is removed, while one that does not
    // parse stays and adds nothing. Without a usable default (missing, unparsable or failing the
    // schema) there is no configuration, whatever the upper layers hold, and those upper files are
    // left alone.
    struct Case {
        const char *szName;
        std::string def, over, run; // "" means no file
        const char *szMerged;       // nullptr: no configuration
        bool blOverLeft, blRunLeft; // whether the files remain afterwards
    } const cases[] = {
        {"default only", kDefault, "", "",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["d1","d2"],
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         false, false},
        {"override replaces a whole member", kDefault, R"({"required_resource":{"share":["t"]}})",
         "",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["d1","d2"],
             "required_resource":{"share":["t"]}})",
         true, false},
        {"runtime over both", kDefault, R"({"custom":["o1"],"auto_start":"no"})",
         R"({"custom":["r1"],"pause":"yes"})",
         R"({"auto_start":"no","init_job_map":{"upstart":["a"]},"custom":["r1"],"pause":"yes",
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         true, true},
        {"override not JSON stays and adds nothing", kDefault, "{not json", R"({"custom":["r1"]})",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["r1"],
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         true, true},
        {"override an array is deleted", kDefault, R"(["x"])", R"({"custom":["r1"]})",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["r1"],
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         false, true},
        {"runtime a string is deleted", kDefault, R"({"custom":["o1"]})", R"("x")",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["o1"],
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         true, false},
        {"runtime not JSON stays", kDefault, "", "[1,",
         R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"custom":["d1","d2"],
             "required_resource":{"volume":["/volume1"],"share":["s"]}})",
         false, true},
        {"default not JSON", "{", R"({"custom":["o1"]})", "", nullptr, true, false},
        {"default fails the schema", R"({"auto_start":"yes"})", "", "", nullptr, false, false},
        {"no default", "", R"({"custom":["o1"]})", R"({"custom":["r1"]})", nullptr, true, true},
    };
    for (const auto &c : cases) {
        qtest::Sandbox root;
        if (!c.def.empty())
            root.WriteFile(kDefaultDir + "svc.cfg", c.def);
        if (!c.over.empty())
            root.WriteFile(kOverrideDir + "svc.cfg", c.over);
        if (!c.run.empty())
            root.WriteFile(kRuntimeDir + "svc.cfg", c.run);
        // The read runs inside the sandbox, and the file checks below run afterwards on the host
        // paths.
        auto r = root.Run([&] {
            json_object *pObj = QUORServiceCfgRootObjectGet("svc");
            if (c.szMerged == nullptr) {
                EXPECT_EQ(pObj, nullptr) << JsonText(pObj);
            } else {
                EXPECT_TRUE(SameJson(pObj, c.szMerged)) << JsonText(pObj);
            }
            json_object_put(pObj);
        });
        EXPECT_TRUE(r.ok) << c.szName << "\n" << r.Dump();
        EXPECT_EQ(Exists(root.HostPath(kOverrideDir + "svc.cfg")), c.blOverLeft) << c.szName;
        EXPECT_EQ(Exists(root.HostPath(kRuntimeDir + "svc.cfg")), c.blRunLeft) << c.szName;
        // A read never removes the default layer, even one that does not parse or fails the
        // schema.
        if (!c.def.empty()) {
            EXPECT_TRUE(Exists(root.HostPath(kDefaultDir + "svc.cfg"))) << c.szName;
        }
    }
}

TEST(ServiceCfgRootObjectGet, DeletedLayerIsLogged) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    // A runtime layer of "[]" is no object. Reading that single layer gives null, removes the file
    // and logs it, with the runtime type shown as 2.
    root.WriteFile(kRuntimeDir + "svc.cfg", "[]");
    auto r = root.Run([] {
        json_object *pObj = QUORServiceCfgRootObjectGetByType("svc", SERVICECFG_CONFIG_RUNTIME);
        EXPECT_EQ(pObj, nullptr);
        // A missing override reads as an empty object.
        json_object *pOver = QUORServiceCfgRootObjectGetByType("svc", SERVICECFG_CONFIG_OVERRIDE);
        EXPECT_TRUE(SameJson(pOver, "{}")) << JsonText(pOver);
        json_object_put(pOver);
        // An unknown service's default layer gives null with its own log line, unlike a missing
        // override, which reads as {}.
        EXPECT_EQ(QUORServiceCfgRootObjectGetByType("none", SERVICECFG_CONFIG_DEFAULT), nullptr);
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(Logged(r, "Incorrect object format on service [svc] type [2] config, "
                          "remove file [/run/quorservice/service/svc.cfg]"))
        << r.Dump();
    EXPECT_TRUE(Logged(r, "service config for service [none] is not exist")) << r.Dump();
}

// Runs without root or a sandbox, because only the built path text is checked. Each path is the
// layer directory followed by the name and ".cfg".
TEST(ServiceCfgConfigPathGet, LayersAndArguments) {
    char sz[128];
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_DEFAULT, "a", sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "/usr/quor/etc/quorservice.d/a.cfg");
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_OVERRIDE, "a", sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "/usr/quor/etc/quorservice.override/a.cfg");
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_RUNTIME, "a", sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "/run/quorservice/service/a.cfg");
    QLIBCErrorSet(0, nullptr, 0);
    // 3 is none of the three layer types, so the call answers -1 with QLIBC_ERR_BAD_PARAMETERS.
    EXPECT_EQ(QUORServiceCfgConfigPathGet(3, "a", sz, sizeof sz), -1);
    EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    // A path that does not fit is refused, not cut into another file's name.
    char small[20];
    // "/usr/quor/etc/quorservice.d/a.cfg" is 33 characters, 34 with the terminator, which is more
    // than the 20-byte buffer.
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_DEFAULT, "a", small, sizeof small), -1);
    // A name that would leave the layer's directory.
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_RUNTIME, "../x", sz, sizeof sz), -1);
    // An empty name is a file ".cfg" inside the layer's directory.
    EXPECT_EQ(QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_RUNTIME, "", sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "/run/quorservice/service/.cfg");
}

// Words compare without regard to case, and "pauseXYZ" still reads as pause while "yes " is
// refused. pause "yes" turns a started service into PAUSE but leaves "no" as STOP. iEnabled is 1
// for START and PAUSE, and 0 for STOP and on every error.
TEST(ServiceCfgStringValueGet, RunkeyTable) {
    QTEST_NEEDS_ROOT();
    struct Case {
        const char *szName;
        const char *szDefault;
        const char *szRuntime; // nullptr: no runtime file
        int iResult;
        SERVICE_RUNKEY runkey;
        int iCode;
        int iEnabled; // QUORServiceIsEnabled's answer
    } const cases[] = {
        {"yes", R"("auto_start":"yes")", nullptr, 0, SERVICE_RUNKEY_START, 0, 1},
        {"no", R"("auto_start":"no")", nullptr, 0, SERVICE_RUNKEY_STOP, 0, 0},
        {"pause", R"("auto_start":"pause")", nullptr, 0, SERVICE_RUNKEY_PAUSE, 0, 1},
        {"YES with pause Yes", R"("auto_start":"YES","pause":"Yes")", nullptr, 0,
         SERVICE_RUNKEY_PAUSE, 0, 1},
        {"yes with pause no", R"("auto_start":"yes","pause":"no")", nullptr, 0,
         SERVICE_RUNKEY_START, 0, 1},
        {"no with pause yes", R"("auto_start":"No","pause":"yes")", nullptr, 0, SERVICE_RUNKEY_STOP,
         0, 0},
        {"pause followed by more (five characters read)", R"("auto_start":"pauseXYZ")", nullptr, 0,
         SERVICE_RUNKEY_PAUSE, 0, 1},
        {"yes and a blank", R"("auto_start":"yes ")", nullptr, -1, 0, QLIBC_ERR_BAD_FORMAT, 0},
        {"another word", R"("auto_start":"maybe")", nullptr, -1, 0, QLIBC_ERR_BAD_FORMAT, 0},
        {"pause not a string", R"("auto_start":"yes","pause":1)", nullptr, -1, 0,
         QLIBC_ERR_BAD_FORMAT, 0},
        {"runtime pauses", R"("auto_start":"yes")", R"({"pause":"yes"})", 0, SERVICE_RUNKEY_PAUSE,
         0, 1},
        {"runtime auto_start a number", R"("auto_start":"yes")", R"({"auto_start":1})", -1, 0,
         QLIBC_ERR_BAD_FORMAT, 0},
    };
    for (const auto &c : cases) {
        qtest::Sandbox root;
        // Every row gets a valid init_job_map, so only auto_start and pause, from the default or
        // the runtime layer, decide the outcome.
        root.WriteFile(kDefaultDir + "svc.cfg",
                       std::string("{") + c.szDefault + R"(,"init_job_map":{"upstart":["a"]}})");
        if (c.szRuntime != nullptr)
            root.WriteFile(kRuntimeDir + "svc.cfg", c.szRuntime);
        auto r = root.Run([&] {
            // runkey is compared only when the call succeeds, and the error code only when it
            // fails.
            SERVICE_RUNKEY runkey = 0;
            QLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(QUORServiceCfgServiceRunkeyGet("svc", &runkey), c.iResult);
            if (c.iResult == 0) {
                EXPECT_EQ(runkey, c.runkey);
            } else {
                EXPECT_EQ(QLIBCErrorCodeGet(), c.iCode);
            }
            EXPECT_EQ(QUORServiceIsEnabled("svc"), c.iEnabled);
        });
        EXPECT_TRUE(r.ok) << c.szName << "\n" << r.Dump();
    }
}

TEST(ServiceCfgStringValueGet, ValuesAndPackages) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "pkg.cfg",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"yes",
                       "display_name":"A long display name"})");
    root.WriteFile(kDefaultDir + "caps.cfg",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"YES"})");
    root.WriteFile(kDefaultDir + "num.cfg",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":1})");
    root.WriteFile(kDefaultDir + "plain.cfg", kValid);
    root.WriteFile(kRuntimeDir + "plain.cfg", R"({"is_package":"yes"})");
    auto r = root.Run([] {
        // The buffer holds 8 bytes, so "A long display name" is cut to its first 7 characters plus
        // the terminator. A value that is found answers 1.
        char sz[8] = "keep";
        EXPECT_EQ(QUORServiceCfgStringValueGet("pkg", "display_name", sz, sizeof sz), 1);
        EXPECT_STREQ(sz, "A long ");
        std::strcpy(sz, "keep");
        // An absent key answers 0 and leaves the buffer as it was.
        EXPECT_EQ(QUORServiceCfgStringValueGet("pkg", "absent", sz, sizeof sz), 0);
        EXPECT_STREQ(sz, "keep");
        // A key whose value is an object rather than a string answers -1 with
        // QLIBC_ERR_BAD_FORMAT.
        EXPECT_EQ(QUORServiceCfgStringValueGet("pkg", "init_job_map", sz, sizeof sz), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_FORMAT);
        // A zero-length buffer and an unknown service both answer -1.
        EXPECT_EQ(QUORServiceCfgStringValueGet("pkg", "is_package", sz, 0), -1);
        EXPECT_EQ(QUORServiceCfgStringValueGet("missing", "is_package", sz, sizeof sz), -1);

        // is_package counts only as lowercase "yes". "YES" and a number both give 0, unlike
        // auto_start, which ignores case.
        EXPECT_EQ(QUORServiceIsPackage("pkg"), 1);
        EXPECT_EQ(QUORServiceIsPackage("caps"), 0);
        EXPECT_EQ(QUORServiceIsPackage("num"), 0);
        EXPECT_EQ(QUORServiceIsPackage("plain"), 1); // from the runtime layer
        EXPECT_EQ(QUORServiceIsPackage("missing"), 0);
        // A null name gives 0 from both checks. The error code left behind by IsEnabled(nullptr)
        // is QLIBC_ERR_BAD_PARAMETERS, and the argument check is logged.
        EXPECT_EQ(QUORServiceIsPackage(nullptr), 0);
        EXPECT_EQ(QUORServiceIsEnabled(nullptr), 0);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(Logged(r, "Invaild Argument (((void *)0) != szService)=[0]")) << r.Dump();
}

TEST(ServiceCfgListGetFromArray, DistinctStrings) {
    json_object *pObj =
        json_tokener_parse(R"({"a":["x",1,"y","x",null,"z"],"s":"x","o":{"a":["q"]}})");
    ASSERT_NE(pObj, nullptr);
    QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
    ASSERT_EQ(QLIBCSzListAppend(&pList, "y"), 0);
    // Only the string elements of the named array are added, each once, after what the list
    // already holds. "x",1,"y","x",null,"z" with "y" already present gives y, x, z and answers 3.
    EXPECT_EQ(QUORServiceCfgListGetFromArray(pObj, "a", &pList), 3);
    EXPECT_EQ(Items(pList), (std::vector<std::string>{"y", "x", "z"}));
    // A key whose value is a string, or a key that is absent, answers 0 and adds nothing.
    EXPECT_EQ(QUORServiceCfgListGetFromArray(pObj, "s", &pList), 0);
    EXPECT_EQ(QUORServiceCfgListGetFromArray(pObj, "none", &pList), 0);
    // A null object or a null list pointer answers -1, and the list keeps its three items.
    EXPECT_EQ(QUORServiceCfgListGetFromArray(nullptr, "a", &pList), -1);
    EXPECT_EQ(QUORServiceCfgListGetFromArray(pObj, "a", nullptr), -1);
    EXPECT_EQ(pList->nItem, 3);
    QLIBCSzListFree(pList);
    json_object_put(pObj);
}

// Changes of list items land in the owning layer; what the merge shows
// afterwards depends on the layers above it.
TEST(ServiceCfgConfigInfoSet, OwningLayerTable) {
    QTEST_NEEDS_ROOT();
    // The default holds every item the rows touch: custom, sysv beside upstart, and a volume list
    // under required_resource.
    const std::string kDefault =
        R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"sysv":["s1"]},
            "custom":["qom-upgrade","boot"],"required_resource":{"volume":["/volume1"]}})";
    // Custom reasons are written to the runtime layer. Volume, sysv and required services are
    // written to the override layer. szOverAfter and szRunAfter are the expected contents of those
    // two files afterwards, or nullptr where no file may exist. merged is the item read back
    // through all layers.
    struct Case {
        const char *szName;
        std::string over, run; // "" means no file
        SERVICECFG_INFO_TYPE infoType;
        std::vector<std::string> items;
        const char *szOverAfter; // nullptr: no file afterwards
        const char *szRunAfter;
        std::vector<std::string> merged; // the item read back from the merge
    } const cases[] = {
        {"reasons into a new runtime file",
         "",
         "",
         SERVICECFG_INFO_CUSTOM,
         {"boot", "user"},
         nullptr,
         R"({"custom":["boot","user"]})",
         {"boot", "user"}},
        {"last reason removed: the default's list shows through",
         "",
         R"({"custom":["x"],"pause":"no"})",
         SERVICECFG_INFO_CUSTOM,
         {},
         nullptr,
         R"({"pause":"no"})",
         {"qom-upgrade", "boot"}},
        {"last reason removed: the override's list shows through",
         R"({"custom":["o"]})",
         R"({"custom":["x"]})",
         SERVICECFG_INFO_CUSTOM,
         {},
         R"({"custom":["o"]})",
         "{}",
         {"o"}},
        {"volume emptied without an override file",
         "",
         "",
         SERVICECFG_INFO_VOLUME,
         {},
         R"({"required_resource":{}})",
         nullptr,
         {}},
        {"volume set in the override",
         R"({"required_resource":"junk","other":1})",
         "",
         SERVICECFG_INFO_VOLUME,
         {"/volume2"},
         R"({"required_resource":{"volume":["/volume2"]},"other":1})",
         nullptr,
         {"/volume2"}},
        {"sysv changed beside the override's upstart",
         R"({"init_job_map":{"upstart":["b"]}})",
         "",
         SERVICECFG_INFO_SYSV,
         {"s2"},
         R"({"init_job_map":{"upstart":["b"],"sysv":["s2"]}})",
         nullptr,
         {"s2"}},
        {"top-level item in the override",
         "",
         R"({"custom":["r"]})",
         SERVICECFG_INFO_REQUIRED_SERVICE,
         {"net"},
         R"({"required_quorservice":["net"]})",
         R"({"custom":["r"]})",
         {"net"}},
    };
    for (const auto &c : cases) {
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "svc.cfg", kDefault);
        if (!c.over.empty())
            root.WriteFile(kOverrideDir + "svc.cfg", c.over);
        if (!c.run.empty())
            root.WriteFile(kRuntimeDir + "svc.cfg", c.run);
        auto r = root.Run([&] {
            // Sets the items from a fresh list, then resets the same list and fills it by reading
            // the merge.
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            for (const auto &s : c.items)
                QLIBCSzListAppend(&pList, s.c_str());
            EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", c.infoType, pList), 0);
            QLIBCSzListReset(pList);
            // Emptying an item removes its key from the owning layer and keeps the other keys. A
            // runtime file left with {} still exists. Because the override's required_resource
            // replaces the default's whole member, an emptied volume in a new override file reads
            // back as an empty list. A non-object parent such as "junk" is replaced by an object,
            // and siblings like "other" or upstart stay.
            EXPECT_EQ(QUORServiceCfgConfigInfoGet("svc", c.infoType, &pList), 0);
            EXPECT_EQ(Items(pList), c.merged);
            QLIBCSzListFree(pList);
        });
        EXPECT_TRUE(r.ok) << c.szName << "\n" << r.Dump();
        std::string over = root.HostPath(kOverrideDir + "svc.cfg");
        std::string run = root.HostPath(kRuntimeDir + "svc.cfg");
        if (c.szOverAfter == nullptr) {
            EXPECT_FALSE(Exists(over)) << c.szName;
        } else {
            EXPECT_TRUE(FileHoldsJson(over, c.szOverAfter))
                << c.szName << ": " << qtest::ReadAll(over);
        }
        if (c.szRunAfter == nullptr) {
            EXPECT_FALSE(Exists(run)) << c.szName;
        } else {
            EXPECT_TRUE(FileHoldsJson(run, c.szRunAfter))
                << c.szName << ": " << qtest::ReadAll(run);
        }
        // A set never rewrites the default file.
        EXPECT_TRUE(FileHoldsJson(root.HostPath(kDefaultDir + "svc.cfg"), kDefault)) << c.szName;
    }
}

TEST(ServiceCfgConfigInfoSet, WrittenFilesAndArguments) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    auto r = root.Run([] {
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        QLIBCSzListAppend(&pList, "r");
        // A combined item type is no item.
        QLIBCErrorSet(0, nullptr, 0);
        // VOLUME | SHARE names no single item and is refused with QLIBC_ERR_BAD_PARAMETERS. The
        // read with 0x3 and a null service name are refused too.
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME | SERVICECFG_INFO_SHARE,
                                              pList),
                  -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_EQ(QUORServiceCfgConfigInfoGet("svc", 0x3, &pList), -1);
        EXPECT_EQ(QUORServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, pList), -1);
        // A missing default file: no configuration to read.
        EXPECT_EQ(QUORServiceCfgConfigInfoGet("none", SERVICECFG_INFO_CUSTOM, &pList), -1);
        // The runtime directory is made as it is needed, root-owned 0755;
        // the file is 0644.
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, pList), 0);
        // Masking with 07777 includes the setuid, setgid and sticky bits, so those must be clear
        // as well.
        struct stat st {};
        ASSERT_EQ(::stat("/run/quorservice/service", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::stat("/run/quorservice/service/svc.cfg", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        QLIBCSzListFree(pList);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // Nothing but the layer file in the directory: no temporary file left.
    EXPECT_EQ(DirNames(root.HostPath(kRuntimeDir)), (std::set<std::string>{"svc.cfg"}));
}

// Both upper layer files are symbolic links made on the host side: the runtime one points to an
// existing file outside the layers, the override one to a path that does not exist. After each set
// the link itself must be a regular file holding the new object. The target keeps its text, and
// the missing target is never created.
TEST(ServiceCfgRootObjectSet, PlantedLinkIsReplacedNotFollowed) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    root.WriteFile("etc/victim", "precious\n");
    root.Mkdir(kRuntimeDir);
    // The link target is an absolute path as seen inside the sandbox, where the root's etc/victim
    // is /etc/victim.
    ASSERT_EQ(::symlink("/etc/victim", root.HostPath(kRuntimeDir + "svc.cfg").c_str()), 0);
    root.Mkdir(kOverrideDir);
    ASSERT_EQ(::symlink("/etc/nowhere", root.HostPath(kOverrideDir + "svc.cfg").c_str()), 0);
    auto r = root.Run([] {
        json_object *pObj = json_tokener_parse(R"({"custom":["a"]})");
        EXPECT_EQ(QUORServiceCfgRootObjectSet("svc", pObj, SERVICECFG_CONFIG_RUNTIME), 0);
        EXPECT_EQ(QUORServiceCfgRootObjectSet("svc", pObj, SERVICECFG_CONFIG_OVERRIDE), 0);
        json_object_put(pObj);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(qtest::ReadAll(root.HostPath("etc/victim")), "precious\n");
    EXPECT_FALSE(Exists(root.HostPath("etc/nowhere")));
    for (const auto &rel : {kRuntimeDir + "svc.cfg", kOverrideDir + "svc.cfg"}) {
        struct stat st {};
        // lstat does not follow a link, so S_ISREG shows that the link itself was replaced.
        ASSERT_EQ(::lstat(root.HostPath(rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
        EXPECT_TRUE(FileHoldsJson(root.HostPath(rel), R"({"custom":["a"]})")) << rel;
    }
}

// A write that fails leaves the old layer file as it was and no temporary
// file behind: once when the content cannot be written (a full file
// system), once when the rename fails.
TEST(ServiceCfgRootObjectSet, FailedWriteKeepsTheOldFile) {
    QTEST_NEEDS_ROOT();
    const std::string kOld = R"({"custom":["old"]})";
    {
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "svc.cfg", kValid);
        // The runtime directory is a 64 KiB tmpfs, so it can be filled.
        root.Tmpfs(kRuntimeDir, 64 * 1024);
        root.HostPrograms();
        auto r = root.Run([&] {
            ASSERT_EQ(qtest::WriteAll("/run/quorservice/service/svc.cfg", kOld), true);
            // Fill the file system to the last page.
            std::system("dd if=/dev/zero of=/run/quorservice/service/fill bs=4096 count=64 "
                        ">/dev/null 2>&1");
            // dd asks for 64 × 4096 = 262144 bytes on a 65536-byte mount and stops once no space
            // is left. The 8192-character reason then cannot fit, so the set fails with
            // QLIBC_ERR_WRITE_FAILED.
            QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
            QLIBCSzListAppend(&pList, std::string(8192, 'x').c_str());
            QLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, pList), -1);
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_WRITE_FAILED);
            QLIBCSzListFree(pList);
            EXPECT_EQ(qtest::ReadAll("/run/quorservice/service/svc.cfg"), kOld);
            // Only the filler and the old layer remain, so no partial temporary file is left
            // behind.
            EXPECT_EQ(DirNames("/run/quorservice/service"),
                      (std::set<std::string>{"fill", "svc.cfg"}));
        });
        EXPECT_TRUE(r.ok) << r.Dump();
    }
    {
        qtest::Sandbox root;
        root.WriteFile(kDefaultDir + "svc.cfg", kValid);
        // A directory in the way of the rename.
        root.WriteFile(kRuntimeDir + "svc.cfg/keep", "k");
        auto r = root.Run([] {
            json_object *pObj = json_tokener_parse(R"({"custom":["a"]})");
            QLIBCErrorSet(0, nullptr, 0);
            // A rename onto a non-empty directory fails, so the set answers -1 with
            // QLIBC_ERR_RENAME_FAILED. The directory and its file stay, and nothing is left beside
            // them.
            EXPECT_EQ(QUORServiceCfgRootObjectSet("svc", pObj, SERVICECFG_CONFIG_RUNTIME), -1);
            EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_RENAME_FAILED);
            json_object_put(pObj);
        });
        EXPECT_TRUE(r.ok) << r.Dump();
        EXPECT_EQ(DirNames(root.HostPath(kRuntimeDir)), (std::set<std::string>{"svc.cfg"}));
        EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "svc.cfg/keep")), "k");
    }
}

TEST(ServiceCfgEnum, ValidListedInvalidMovedAside) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    // Only names ending in lowercase ".cfg" are services, so "twice.cfg.cfg" is the service
    // "twice.cfg". "upper.CFG", "cfg" and "notes.cfg.txt" are passed over and stay, even when
    // their content is invalid, and so does the directory "dir.cfg".
    root.WriteFile(kDefaultDir + "good.cfg", kValid);
    root.WriteFile(kDefaultDir + "twice.cfg.cfg", kValid);
    root.WriteFile(kDefaultDir + "bad.cfg", R"({"auto_start":"yes"})");
    root.WriteFile(kDefaultDir + "broken.cfg", "{");
    root.WriteFile(kDefaultDir + "upper.CFG", kValid);
    root.WriteFile(kDefaultDir + "cfg", kValid);
    root.WriteFile(kDefaultDir + "notes.cfg.txt", "{");
    root.WriteFile(kDefaultDir + "dir.cfg/x", "");
    // An older copy in the error directory is replaced.
    root.WriteFile(kDefaultDir + "error/bad.cfg", "old");
    auto r = root.Run([] {
        QLIBCSZLIST *pPaths = QLIBCSzListAlloc(512);
        // QUORServiceCfgEnum lists full paths and QUORServiceEnum lists names without ".cfg". Both
        // are compared as sets, and the size check rules out duplicates.
        EXPECT_EQ(QUORServiceCfgEnum(&pPaths), 0);
        auto paths = Items(pPaths);
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
                  (std::set<std::string>{"/usr/quor/etc/quorservice.d/good.cfg",
                                         "/usr/quor/etc/quorservice.d/twice.cfg.cfg"}));
        EXPECT_EQ(paths.size(), 2u);
        QLIBCSzListFree(pPaths);

        QLIBCSZLIST *pNames = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceEnum(&pNames), 0);
        auto names = Items(pNames);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{"good", "twice.cfg"}));
        EXPECT_EQ(names.size(), 2u);
        QLIBCSzListFree(pNames);
        EXPECT_EQ(QUORServiceEnum(nullptr), -1);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // The schema failure and the parse failure were both moved into error/. The older bad.cfg
    // there is overwritten with the current content, and the schema message is logged.
    EXPECT_EQ(DirNames(root.HostPath(kDefaultDir)),
              (std::set<std::string>{"good.cfg", "twice.cfg.cfg", "upper.CFG", "cfg",
                                     "notes.cfg.txt", "dir.cfg", "error"}));
    EXPECT_EQ(DirNames(root.HostPath(kDefaultDir + "error")),
              (std::set<std::string>{"bad.cfg", "broken.cfg"}));
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "error/bad.cfg")),
              R"({"auto_start":"yes"})");
    EXPECT_TRUE(Logged(r, "required key [init_job_map] not exist")) << r.Dump();
}

TEST(ServiceCfgEnum, OnlyInvalidFilesGiveAnEmptyList) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    // An array and an empty upstart list both fail. Both files go to error/, and the listing still
    // succeeds with zero names.
    root.WriteFile(kDefaultDir + "a.cfg", "[]");
    root.WriteFile(kDefaultDir + "b.cfg", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
    auto r = root.Run([] {
        QLIBCSZLIST *pNames = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceEnum(&pNames), 0);
        EXPECT_EQ(pNames->nItem, 0);
        QLIBCSzListFree(pNames);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_EQ(DirNames(root.HostPath(kDefaultDir + "error")),
              (std::set<std::string>{"a.cfg", "b.cfg"}));
    EXPECT_EQ(DirNames(root.HostPath(kDefaultDir)), (std::set<std::string>{"error"}));

    // Without the default directory the listing fails.
    qtest::Sandbox empty;
    // A sandbox without the default directory makes the listing answer -1.
    auto r2 = empty.Run([] {
        QLIBCSZLIST *pNames = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceEnum(&pNames), -1);
        QLIBCSzListFree(pNames);
    });
    EXPECT_TRUE(r2.ok) << r2.Dump();
}

// Names up to the longest the default directory holds: a valid file is
// listed although its name would not fit in the error directory, an invalid
// one of that length stays where it is (logged) rather than being moved under
// a cut name. A file named ".cfg" is the service with the empty name.
TEST(ServiceCfgEnum, LongAndEmptyNames) {
    QTEST_NEEDS_ROOT();
    // "/usr/quor/etc/quorservice.d/" + name fits in 254 characters up to 226.
    const std::string kLong = std::string(222, 'v') + ".cfg";
    // Both names are 222 + 4 = 226 characters, so the default paths are 28 + 226 = 254 characters.
    // Under error/ the path would be 28 + 6 + 226 = 260 characters, which is why the invalid file
    // stays where it is.
    const std::string kLongBad = std::string(222, 'b') + ".cfg";
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + kLong, kValid);
    root.WriteFile(kDefaultDir + kLongBad, "[]");
    root.WriteFile(kDefaultDir + ".cfg", kValid);
    auto r = root.Run([&] {
        QLIBCSZLIST *pNames = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceEnum(&pNames), 0);
        auto names = Items(pNames);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{std::string(222, 'v'), ""}));
        QLIBCSzListFree(pNames);
        char sz[32] = "";
        // The empty name reads ".cfg", so auto_start comes back as "yes" with 1.
        EXPECT_EQ(QUORServiceCfgStringValueGet("", "auto_start", sz, sizeof sz), 1);
        EXPECT_STREQ(sz, "yes");
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    EXPECT_TRUE(Exists(root.HostPath(kDefaultDir + kLongBad)));
    EXPECT_TRUE(Logged(r, "Failed to move file [/usr/quor/etc/quorservice.d/" + kLongBad +
                              "] to [/usr/quor/etc/quorservice.d/error/" + kLongBad +
                              "]: name too long"))
        << r.Dump();
}

// A layer far larger than any real one is not read: it is an error of the
// operation that meets it, logged with the file and its size, and the file
// stays as it is. A default file is neither moved aside nor listed, while
// the other services still are; an override or runtime layer does not read
// as empty (the merged configuration fails), and a change of a runtime item
// does not overwrite the layer.
TEST(ServiceCfgRootObjectGet, OversizedLayerIsAnErrorNeverAnEmptyFile) {
    QTEST_NEEDS_ROOT();
    // Valid JSON of just over 4 MiB: the object, then blanks.
    const std::string kBlanks(4 * 1024 * 1024, ' ');
    // Each oversized layer is its object plus 4194304 blanks, so it exceeds the bound by the
    // object's length.
    const std::string kHuge = kValid + kBlanks;
    const std::string kOver = R"({"auto_start":"no"})" + kBlanks;
    const std::string kRun = R"({"custom":["qom-upgrade","other"]})" + kBlanks;
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "big.cfg", kHuge);
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    root.WriteFile(kOverrideDir + "svc.cfg", kOver);
    root.WriteFile(kDefaultDir + "run.cfg", kValid);
    root.WriteFile(kRuntimeDir + "run.cfg", kRun);
    root.WriteFile(kDefaultDir + "bad.cfg", "[]");
    // A layer of exactly the bound is read.
    const std::string kEdge = R"({"auto_start":"pause"})";
    root.WriteFile(kDefaultDir + "edge.cfg", kValid);
    // The override is padded to exactly 4194304 bytes in all, which is still read, so the bound
    // includes that size.
    root.WriteFile(kOverrideDir + "edge.cfg",
                   kEdge + std::string(4 * 1024 * 1024 - kEdge.size(), ' '));
    auto r = root.Run([] {
        QLIBCErrorSet(0, nullptr, 0);
        // Validating the big default answers -1 with QLIBC_ERR_OUT_OF_RANGE.
        EXPECT_EQ(QUORServiceCfgValidate("/usr/quor/etc/quorservice.d/big.cfg"), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_OUT_OF_RANGE);
        char sz[32] = "";
        EXPECT_EQ(QUORServiceCfgStringValueGet("big", "auto_start", sz, sizeof sz), -1);
        // svc's own default is valid, but its oversized override makes the merge fail. It does not
        // read as empty, which would have given the default's "yes".
        EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "auto_start", sz, sizeof sz), -1);
        // edge's override, at exactly the bound, supplies "pause".
        EXPECT_EQ(QUORServiceCfgStringValueGet("edge", "auto_start", sz, sizeof sz), 1);
        EXPECT_STREQ(sz, "pause");
        // The failed merge makes svc not enabled, although its default says "yes".
        EXPECT_EQ(QUORServiceIsEnabled("svc"), 0);
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        // run's oversized runtime layer makes the read fail, and the set fails without overwriting
        // that layer.
        EXPECT_EQ(QUORServiceCfgConfigInfoGet("run", SERVICECFG_INFO_CUSTOM, &pList), -1);
        QLIBCSzListAppend(&pList, "other");
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("run", SERVICECFG_INFO_CUSTOM, pList), -1);
        QLIBCSzListFree(pList);
        // The listing passes over the large default file and names the
        // others (their own oversized layers are read only when asked for);
        // the invalid file is still moved aside, the large one stays.
        QLIBCSZLIST *pNames = QLIBCSzListAlloc(512);
        // "before" is already in the list, so the names are appended rather than replacing the
        // list. A multiset would show any duplicate.
        QLIBCSzListAppend(&pNames, "before");
        EXPECT_EQ(QUORServiceEnum(&pNames), 0);
        auto names = Items(pNames);
        EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
                  (std::multiset<std::string>{"before", "edge", "run", "svc"}));
        QLIBCSzListFree(pNames);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // Each oversized file is logged with its path and its exact size; for big.cfg that is kValid's
    // length plus 4194304.
    for (const auto &[path, size] : {std::pair{kDefaultDir + "big.cfg", kHuge.size()},
                                     std::pair{kOverrideDir + "svc.cfg", kOver.size()},
                                     std::pair{kRuntimeDir + "run.cfg", kRun.size()}})
        EXPECT_TRUE(Logged(r, "[/" + path + "] is too large to be a service configuration (" +
                                  std::to_string(size) + " bytes)"))
            << path << r.Dump();
    // The big default is refused before parsing, so no parse failure is logged for it.
    EXPECT_FALSE(Logged(r, "[/usr/quor/etc/quorservice.d/big.cfg] is not a json format file."));
    EXPECT_TRUE(Logged(r, "Failed to get json object for set service config info"));
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kDefaultDir + "big.cfg")), kHuge);
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kOverrideDir + "svc.cfg")), kOver);
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kRuntimeDir + "run.cfg")), kRun);
    // Only the invalid default is moved to error/, and big.cfg stays in place.
    EXPECT_EQ(DirNames(root.HostPath(kDefaultDir + "error")), (std::set<std::string>{"bad.cfg"}));
}

// A parent that is JSON null in the merged configuration is no object, as
// the validation has it: the item cannot be read.
TEST(ServiceCfgConfigInfoGet, NullParentIsNoObject) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    // The runtime's null replaces the whole required_resource member, so the merged parent of
    // volume is null, and the read fails with QLIBC_ERR_BAD_FORMAT.
    root.WriteFile(kRuntimeDir + "svc.cfg", R"({"required_resource":null})");
    auto r = root.Run([] {
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUORServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &pList), -1);
        EXPECT_EQ(QLIBCErrorCodeGet(), QLIBC_ERR_BAD_FORMAT);
        QLIBCSzListFree(pList);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
}

// A write removes nothing beside the layer file: a user's file of the form
// "<layer file>.<six letters>" stays, in the override directory too, and so
// does another writer's temporary file, whose rename then still succeeds
// (the later rename wins).
TEST(ServiceCfgRootObjectSet, OtherFilesBesideTheLayerStay) {
    QTEST_NEEDS_ROOT();
    qtest::Sandbox root;
    root.WriteFile(kDefaultDir + "svc.cfg", kValid);
    root.WriteFile(kOverrideDir + "svc.cfg", R"({"required_resource":{"volume":["/v1"]}})");
    root.WriteFile(kOverrideDir + "svc.cfg.backup", "my copy");
    // This name has the six-character suffix form but is a user's file holding "{". The set must
    // leave it untouched, like the backup beside it.
    root.WriteFile(kOverrideDir + "svc.cfg.a1B2c3", "{");
    root.WriteFile(kRuntimeDir + "svc.cfg.Zz9Zz9", R"({"custom":["theirs"]})");
    auto r = root.Run([] {
        QLIBCSZLIST *pList = QLIBCSzListAlloc(512);
        QLIBCSzListAppend(&pList, "/v2");
        // Volume goes to the override layer, and the custom reason goes to the runtime layer.
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, pList), 0);
        QLIBCSzListReset(pList);
        QLIBCSzListAppend(&pList, "mine");
        EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, pList), 0);
        QLIBCSzListFree(pList);
        // The other writer's rename comes after this write.
        EXPECT_EQ(
            ::rename("/run/quorservice/service/svc.cfg.Zz9Zz9", "/run/quorservice/service/svc.cfg"),
            0);
        // The read shows the other writer's "theirs", because its rename came after this write.
        QLIBCSZLIST *pReasons = QLIBCSzListAlloc(512);
        EXPECT_EQ(QUORServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &pReasons), 0);
        EXPECT_EQ(Items(pReasons), std::vector<std::string>{"theirs"});
        QLIBCSzListFree(pReasons);
    });
    EXPECT_TRUE(r.ok) << r.Dump();
    // The override directory keeps both user files beside the rewritten layer.
    EXPECT_EQ(DirNames(root.HostPath(kOverrideDir)),
              (std::set<std::string>{"svc.cfg", "svc.cfg.backup", "svc.cfg.a1B2c3"}));
    EXPECT_EQ(qtest::ReadAll(root.HostPath(kOverrideDir + "svc.cfg.backup")), "my copy");
    EXPECT_TRUE(FileHoldsJson(root.HostPath(kOverrideDir + "svc.cfg"),
                              R"({"required_resource":{"volume":["/v2"]}})"));
    // The runtime directory holds only svc.cfg: the other writer's file was renamed onto it, and
    // this write left no temporary file.
    EXPECT_EQ(DirNames(root.HostPath(kRuntimeDir)), (std::set<std::string>{"svc.cfg"}));
}

} // namespace
