// Service descriptions on a simulated appliance: the schema check, the
// enumeration with its error directory, the merged view, the list-valued
// keys and their writes, the run state, and the failure path's reset of the
// upgrade mark.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <klib/error.h>
#include <klib/list.h>
#include <klib/service.h>

#include "sandbox/sandbox.hpp"
#include "updater/shared/updater_service.h"

namespace {

using sandbox::Result;
using sandbox::Sandbox;

// The three layers of one service's description; a top-level key in the override or run-time file
// replaces the same key of the base. The trailing slashes matter, because the tests append file
// names directly.
constexpr const char* kBaseDir = "/usr/kest/etc/kestservice.d/";
constexpr const char* kOverrideDir = "/usr/kest/etc/kestservice.override/";
constexpr const char* kRuntimeDir = "/run/kestservice/service/";
// Just the keys the schema requires. A merged view built from this base alone therefore has two
// members, which the layer removal test counts.
constexpr const char* kValid = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Splices more members in before the closing brace, so extra must be empty or start with a comma.
// With an empty extra the result equals kValid.
std::string base(const std::string& extra)
{
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" + extra + "}";
}

// One description file and the verdict expected for it. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits or underscores.
struct SchemaRow {
    const char* name;
    std::string content;  // "" for no file
    uint32_t code;        // 0 for a valid file
    const char* log;      // the row's line, "" for none
};

// The rows separate a required key, which must exist, from an optional one, which may be absent
// but must have the right type and, for the listed arrays, at least one element. An empty parent
// object such as required_resource passes, while an empty volume array inside it fails.
const SchemaRow kSchemaRows[] = {
    {"Minimal", kValid, 0, ""},
    {"UnknownKeysAllowed", base(R"(,"whatever":[],"pause":1)"), 0, ""},
    {"OptionalArraysPresent",
     base(R"(,"required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},"request_service":["r"])"), 0, ""},
    {"EmptyParentObject", base(R"(,"required_resource":{})"), 0, ""},
    {"NoAutoStart", R"({"init_job_map":{"upstart":["job"]}})", KLIB_ERR_JSON, "required key [auto_start] not exist"},
    {"NoInitJobMap", R"({"auto_start":"yes"})", KLIB_ERR_JSON, "required key [init_job_map] not exist"},
    {"InitJobMapNotObject", R"({"auto_start":"yes","init_job_map":["x"]})", KLIB_ERR_JSON,
     "[init_job_map] json type is not correct"},
    {"EmptyUpstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", KLIB_ERR_JSON,
     "[upstart] json array is empty"},
    {"NoUpstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})", KLIB_ERR_JSON,
     "required key [upstart] not exist"},
    {"EmptyOptionalSysv", R"({"auto_start":"yes","init_job_map":{"upstart":["j"],"sysv":[]}})", KLIB_ERR_JSON,
     "[sysv] json array is empty"},
    {"EmptyOptionalVolume", base(R"(,"required_resource":{"volume":[]})"), KLIB_ERR_JSON,
     "[volume] json array is empty"},
    {"BooleanAutoStart", R"({"auto_start":true,"init_job_map":{"upstart":["job"]}})", KLIB_ERR_JSON,
     "[auto_start] json type is not correct"},
    {"StringWhereArray", base(R"(,"conflict_kestservice":"x")"), KLIB_ERR_JSON,
     "[conflict_kestservice] json type is not correct"},
    {"ArrayWhereString", base(R"(,"stop_hook":["x"])"), KLIB_ERR_JSON, "[stop_hook] json type is not correct"},
    {"ParentNotObject", base(R"(,"required_resource":"x")"), KLIB_ERR_JSON,
     "[required_resource] is not a json type object"},
    {"TopLevelArray", R"([1,2])", KLIB_ERR_JSON, "[] is not a json type object"},
    {"NotJson", "{auto_start: yes", KLIB_ERR_JSON, "is not a json format file."},
    {"Missing", "", KLIB_ERR_NO_ENTRY, ""},
};

class ServiceSchema : public ::testing::TestWithParam<SchemaRow> {};

TEST_P(ServiceSchema, Table)
{
    const SchemaRow& row = GetParam();
    Sandbox sb;
    // The row with empty content writes nothing, so the validator meets a path that does not exist
    // instead of an empty file.
    if (!row.content.empty()) {
        sb.write("/svc/x.cfg", row.content);
    }
    // The error code is handed back through the call's status, shifted right by eight bits. The
    // expectation below shifts the row's code in the same way, so the low byte of the code is not
    // compared.
    Result r = sb.call([] {
        int rc = servicecfg_validate("/svc/x.cfg");
        return rc == 0 ? 0 : static_cast<int>(KLIBCLastErrorCode() >> 8);
    });
    EXPECT_EQ(static_cast<uint32_t>(r.status), row.code >> 8) << r.syslogText();
    if (*row.log != '\0') {
        EXPECT_TRUE(r.logged(row.log)) << r.syslogText();
        // Besides the row's own line, a second message must name the failed check, unless the file
        // did not parse at all. The odd spelling is the text really logged, so it has to stay in
        // step with the library.
        EXPECT_TRUE(r.logged("[/svc/x.cfg] CheckFromat failed") || r.logged("is not a json format file."))
            << r.syslogText();
    } else if (row.code != 0) {
        // A missing file is reported by its error code alone; the log has to stay empty, because
        // absence is not treated as a malformed description.
        EXPECT_TRUE(r.syslog.empty()) << r.syslogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceSchema, ::testing::ValuesIn(kSchemaRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts a semicolon after each item, not between items. An empty list gives an empty string and a
// list holding only good gives "good;", so the number of items can be read from the output.
std::string listText(const KLIBCSzList* list)
{
    std::string s;
    for (int i = 0; i < list->count; ++i) {
        s += KLIBCSzListGet(list, i);
        s += ';';
    }
    return s;
}

// Files without the .cfg ending are left alone, a .cfg file that fails the schema is moved to the
// error directory, and one whose path is too long is skipped where it lies. The enumeration still
// succeeds with all of these present.
TEST(ServiceEnum, InvalidMovedOthersIgnored)
{
    Sandbox sb;
    sb.writableUsr();
    sb.write(std::string(kBaseDir) + "good.cfg", kValid);
    sb.write(std::string(kBaseDir) + "foo.cfg", R"({"auto_start":"yes"})");
    sb.write(std::string(kBaseDir) + "README", "not a service");
    sb.write(std::string(kBaseDir) + "a.cf", "{}");
    // A valid description whose path does not fit the enumeration's buffer.
    const std::string longName = std::string(230, 'l') + ".cfg";
    // The name has 234 characters, within the file system's limit of 255 for one name, so the file
    // can be created. With the 28 characters of the directory the full path comes to 262.
    sb.write(std::string(kBaseDir) + longName, kValid);
    // The error directory exists beforehand, so creating it fails with errno 17, EEXIST. The
    // failure is logged, yet the invalid file must still be moved.
    sb.mkdir(std::string(kBaseDir) + "error");
    Result r = sb.call([] {
        KLIBCSzList* names = KLIBCSzListAlloc(512);
        if (service_enum(&names) != 0) {
            return 1;
        }
        std::printf("%s", listText(names).c_str());
        KLIBCSzListFree(names);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    // The extension is stripped from the name. The exact match also proves that none of the other
    // four files was listed.
    EXPECT_EQ(r.out, "good;");
    EXPECT_TRUE(r.logged("Failed to mkdir [/usr/kest/etc/kestservice.d/error] errno=17/")) << r.syslogText();
    EXPECT_FALSE(sb.exists(std::string(kBaseDir) + "foo.cfg"));
    // The file is moved with its content intact, so the rejected description can still be
    // examined.
    EXPECT_EQ(sb.read(std::string(kBaseDir) + "error/foo.cfg"), R"({"auto_start":"yes"})");
    EXPECT_TRUE(sb.exists(std::string(kBaseDir) + "README"));
    EXPECT_TRUE(sb.exists(std::string(kBaseDir) + "a.cf"));
    EXPECT_TRUE(r.logged("Path of [/usr/kest/etc/kestservice.d/" + longName + "] is too long, skipped"))
        << r.syslogText();
    EXPECT_TRUE(sb.exists(std::string(kBaseDir) + longName));
}

// Reads keys through the merged view, then writes lists back and looks at which layer's file
// changed. Custom goes to the run-time file and volume to the override file; in both, unrelated
// members have to survive.
TEST(ServiceView, MergedLayersAndCustomWrite)
{
    Sandbox sb;
    sb.writableUsr();
    sb.write(std::string(kBaseDir) + "svc.cfg",
             base(R"(,"custom":["y"],"required_resource":{"volume":["v1"],"share":["s1"]},"display_name":"Base")"));
    sb.write(std::string(kOverrideDir) + "svc.cfg", R"({"required_resource":{"share":["s2"]},"display_name":"Over"})");
    sb.write(std::string(kRuntimeDir) + "svc.cfg", R"({"custom":["x"],"keep":"me"})");
    Result r = sb.call([] {
        KLIBCSzList* l = KLIBCSzListAlloc(512);
        for (int flag : {SERVICECFG_CUSTOM, SERVICECFG_VOLUME, SERVICECFG_SHARE, SERVICECFG_UPSTART}) {
            // The same list serves all four reads, so it is emptied first to keep one key's items
            // out of the next key's output.
            KLIBCSzListReset(l);
            // A key that is absent from the merged view is no failure. The volume read returns 0
            // with an empty list, which shows as two bars in a row in the output.
            if (servicecfg_config_info_get("svc", flag, &l) != 0) {
                return 1;
            }
            std::printf("%s|", listText(l).c_str());
        }
        // Four characters and the terminating zero, exactly enough for "Over".
        char name[5];
        // The buffer is filled while the arguments are evaluated and printed only afterwards, so
        // the order of evaluation does not matter. The getter returns 1 for a string it found, 0
        // for an absent key and -1 for a value of another type, such as the array under custom.
        std::printf("%d:%s|", servicecfg_string_value_get("svc", "display_name", name, sizeof name), name);
        std::printf("%d|", servicecfg_string_value_get("svc", "absent", name, sizeof name));
        std::printf("%d|", servicecfg_string_value_get("svc", "custom", name, sizeof name));
        // Bad flags, and a flag that is two rows at once.
        std::printf("%d%d|", servicecfg_config_info_get("svc", 0x3, &l), servicecfg_config_info_get("svc", 0, &l));
        KLIBCSzListReset(l);
        KLIBCSzListPush(&l, "a");
        KLIBCSzListPush(&l, "b");
        if (servicecfg_config_info_set("svc", SERVICECFG_CUSTOM, l) != 0) {
            return 2;
        }
        KLIBCSzListFree(l);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    // The merge is shallow: the override's required_resource drops the base's volume.
    EXPECT_EQ(r.out, "x;||s2;|job;|1:Over|0|-1|-1-1|");
    std::string runtime = sb.read(std::string(kRuntimeDir) + "svc.cfg");
    // The match includes the JSON library's line breaks and two-space indentation, so a change of
    // output flags would fail here even if the data were the same.
    EXPECT_NE(runtime.find("\"custom\":[\n    \"a\",\n    \"b\"\n  ]"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("\"keep\":\"me\""), std::string::npos) << runtime;

    // An empty list removes the key and keeps the other members.
    r = sb.call([] {
        KLIBCSzList* l = KLIBCSzListAlloc(512);
        int rc = servicecfg_config_info_set("svc", SERVICECFG_CUSTOM, l);
        KLIBCSzListFree(l);
        return rc == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    runtime = sb.read(std::string(kRuntimeDir) + "svc.cfg");
    // Searching for the bare word makes sure the key itself is gone and has not merely been left
    // with an empty array.
    EXPECT_EQ(runtime.find("custom"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("\"keep\":\"me\""), std::string::npos) << runtime;

    // A volume list goes into the override file under a fresh parent when
    // the old one is not an object.
    sb.write(std::string(kOverrideDir) + "svc.cfg", R"({"required_resource":"junk","other":1})");
    r = sb.call([] {
        KLIBCSzList* l = KLIBCSzListAlloc(512);
        KLIBCSzListPush(&l, "/volume1");
        int rc = servicecfg_config_info_set("svc", SERVICECFG_VOLUME, l);
        KLIBCSzListFree(l);
        return rc == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    // The order of members matters in this comparison: required_resource came first in the old
    // file and is last now, because the junk value was dropped and a new object added at the end.
    // The library also writes the slash as an escaped one.
    EXPECT_EQ(sb.read(std::string(kOverrideDir) + "svc.cfg"),
              "{\n  \"other\":1,\n  \"required_resource\":{\n    \"volume\":[\n      \"\\/volume1\"\n    ]\n  }\n}");
}

// A layer that parses but is not an object is deleted, while one that does not parse is skipped
// and kept. Either way the view falls back on the base.
TEST(ServiceView, LayerThatIsNotAnObjectIsRemoved)
{
    Sandbox sb;
    sb.writableUsr();
    sb.write(std::string(kBaseDir) + "svc.cfg", kValid);
    sb.write(std::string(kRuntimeDir) + "svc.cfg", "[\"x\"]");
    sb.write(std::string(kOverrideDir) + "svc.cfg", "not json");
    Result r = sb.call([] {
        json_object* o = servicecfg_root_object_get("svc");
        // Two members are the base's own two, so neither broken layer added anything. Releasing a
        // null object is harmless in json-c, which lets the failing case share the same path.
        int rc = o != nullptr && json_object_object_length(o) == 2 ? 0 : 1;
        json_object_put(o);
        return rc;
    });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_FALSE(sb.exists(std::string(kRuntimeDir) + "svc.cfg"));
    EXPECT_TRUE(sb.exists(std::string(kOverrideDir) + "svc.cfg"));
    EXPECT_TRUE(r.logged("Incorrect object format on service [svc] type [2] config, remove file "
                         "[/run/kestservice/service/svc.cfg]"));
    // A base that fails its schema is read as nothing, every time, and stays.
    sb.write(std::string(kBaseDir) + "bad.cfg", R"({"auto_start":"yes"})");
    r = sb.call([] { return servicecfg_root_object_get("bad") == nullptr ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.logged("Failed to validate service file [/usr/kest/etc/kestservice.d/bad.cfg]"));
    EXPECT_TRUE(sb.exists(std::string(kBaseDir) + "bad.cfg"));
}

// Expected state and enabled flag for one pair of values. The values are pasted into the file as
// raw JSON, so strings carry their own quotes and a bare true stays a boolean.
struct RunRow {
    const char* autoStart;  // JSON value
    const char* pause;      // JSON value, null for none
    int state;              // -1: failure
    int enabled;
};

TEST(ServiceRunState, Table)
{
    // State 1 is yes, 2 is no and 3 is paused; paused still counts as enabled, and a failure
    // counts as not enabled. Case is ignored. A pause value of "yes" turns yes into 3, while "no"
    // leaves it at 1. Note that "pauses" is accepted as pause although "yesyes" is rejected, and
    // that a boolean pause fails the whole read.
    const RunRow rows[] = {
        {"\"yes\"", nullptr, 1, 1},   {"\"YES\"", nullptr, 1, 1},  {"\"yes\"", "\"yes\"", 3, 1},
        {"\"yes\"", "\"no\"", 1, 1},  {"\"no\"", nullptr, 2, 0},   {"\"pause\"", nullptr, 3, 1},
        {"\"Pause\"", "\"x\"", 3, 1}, {"\"maybe\"", nullptr, -1, 0}, {"\"yesyes\"", nullptr, -1, 0},
        {"\"pauses\"", nullptr, 3, 1},
        {"\"yes\"", "true", -1, 0},
    };
    Sandbox sb;
    sb.writableUsr();
    for (const RunRow& row : rows) {
        std::string extra = row.pause != nullptr ? std::string(",\"pause\":") + row.pause : "";
        // auto_start must pass the schema as a string: rewrite it in the run-time layer.
        sb.write(std::string(kBaseDir) + "svc.cfg", kValid);
        sb.write(std::string(kRuntimeDir) + "svc.cfg", std::string("{\"auto_start\":") + row.autoStart + extra + "}");
        Result r = sb.call([] {
            int state = 0;
            int rc = servicecfg_service_runkey_get("svc", &state);
            // Packs both answers into one status: a paused, enabled service gives 31, and a failed
            // read that is not enabled gives 90.
            return (rc == 0 ? state : 9) * 10 + service_is_enabled("svc");
        });
        EXPECT_EQ(r.status, (row.state < 0 ? 9 : row.state) * 10 + row.enabled) << row.autoStart;
    }
    sb.write(std::string(kRuntimeDir) + "svc.cfg", R"({"is_package":"yes"})");
    EXPECT_EQ(sb.call([] { return service_is_package("svc"); }).status, 1);
    // Unlike auto_start, this value is compared with case, so "Yes" does not make a package. A
    // service with no description is not one either.
    sb.write(std::string(kRuntimeDir) + "svc.cfg", R"({"is_package":"Yes"})");
    EXPECT_EQ(sb.call([] { return service_is_package("svc"); }).status, 0);
    EXPECT_EQ(sb.call([] { return service_is_package("absent"); }).status, 0);
}

// Counts names that go on after ".cfg", as the temporary files do; a finished old.cfg has no
// second dot and is not counted. An unreadable directory gives -1, so it cannot pass for one
// without leftovers.
int tempFilesIn(Sandbox& sb, const std::string& dir)
{
    int n = 0;
    DIR* d = ::opendir(sb.host(dir).c_str());
    if (d == nullptr) {
        return -1;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strstr(e->d_name, ".cfg.") != nullptr) {
            ++n;
        }
    }
    ::closedir(d);
    return n;
}

TEST(ServiceWrite, FailedWriteOrRenameLeavesNoTemporaryFile)
{
    Sandbox sb;
    // A file system of 64 KiB makes the 256 KiB write below run out of space. It is mounted before
    // anything is created under it, since a later mount would hide those files.
    sb.tmpfs("/run/kestservice", 64 * 1024);
    sb.mkdir(kRuntimeDir);
    sb.write(std::string(kRuntimeDir) + "old.cfg", R"({"keep":1})");
    // Rename onto a directory fails.
    sb.mkdir(std::string(kRuntimeDir) + "dir.cfg/inside");
    // Builds the function to run in the sandbox. It captures its arguments by value because it
    // outlives this call; the name is only a pointer, so it has to be a literal. The setter does
    // not take over the object, which is released here whether the write worked or not.
    auto set = [](const char* name, size_t bytes) {
        return [name, bytes] {
            json_object* o = json_object_new_object();
            json_object_object_add(o, "big", json_object_new_string(std::string(bytes, 'x').c_str()));
            int rc = servicecfg_root_object_set(name, o, SERVICECFG_RUNTIME);
            json_object_put(o);
            return rc == 0 ? 0 : static_cast<int>(KLIBCLastErrorCode() >> 8);
        };
    };
    EXPECT_EQ(sb.call(set("dir", 10)).status, static_cast<int>(KLIB_ERR_RENAME >> 8));
    EXPECT_EQ(tempFilesIn(sb, kRuntimeDir), 0);
    EXPECT_TRUE(sb.exists(std::string(kRuntimeDir) + "dir.cfg/inside"));
    // The file system fills up while the object is written.
    EXPECT_EQ(sb.call(set("old", 256 * 1024)).status, static_cast<int>(KLIB_ERR_WRITE >> 8));
    EXPECT_EQ(tempFilesIn(sb, kRuntimeDir), 0);
    // The old content survives the failed write because new data goes to a temporary file first
    // and replaces the old file only by a rename.
    EXPECT_EQ(sb.read(std::string(kRuntimeDir) + "old.cfg"), R"({"keep":1})");
    // And a write that fits replaces the file with mode 0644.
    EXPECT_EQ(sb.call(set("old", 10)).status, 0);
    EXPECT_EQ(sb.read(std::string(kRuntimeDir) + "old.cfg"), "{\n  \"big\":\"xxxxxxxxxx\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(sb.host(std::string(kRuntimeDir) + "old.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    // The service name becomes part of a path, so one that climbs out of the directory is refused
    // as a bad argument.
    EXPECT_EQ(sb.call(set("../escape", 10)).status, static_cast<int>(KLIB_ERR_BAD_ARGUMENT >> 8));
}

// Four services differ in whether they are packages and where the mark sits. Only build 7135
// triggers the reset; with 7136 the same files must stay as they are.
TEST(ServiceReset, UpgradeMarkRemovedFromPackageServices)
{
    Sandbox sb;
    sb.writableUsr();
    sb.write(std::string(kBaseDir) + "pkg.cfg", base(R"(,"is_package":"yes","custom":["kos-upgrade","x"])"));
    sb.write(std::string(kBaseDir) + "sys.cfg", base(R"(,"custom":["kos-upgrade"])"));
    sb.write(std::string(kBaseDir) + "other.cfg", base(R"(,"is_package":"yes","custom":["y"])"));
    sb.write(std::string(kBaseDir) + "last.cfg", base(R"(,"is_package":"yes")"));
    // Here the mark is in the run-time layer and is the only item. Taking it out leaves an empty
    // list, so the custom key disappears while keep remains.
    sb.write(std::string(kRuntimeDir) + "last.cfg", R"({"custom":["kos-upgrade"],"keep":true})");
    sb.keyValues("/etc.defaults/VERSION", {"buildnumber=\"7136\""});
    Result r = sb.call([] {
        ResetServiceUpgradeReason();
        return 0;
    });
    EXPECT_TRUE(r.logged("No need to reset reason for v.7136 ")) << r.syslogText();
    EXPECT_FALSE(sb.exists(std::string(kRuntimeDir) + "pkg.cfg"));

    sb.keyValues("/etc.defaults/VERSION", {"buildnumber=\"7135\""});
    r = sb.call([] {
        ResetServiceUpgradeReason();
        return 0;
    });
    EXPECT_TRUE(r.logged("Start reset reason for v.7135 ")) << r.syslogText();
    // The mark came from the base, but the shortened list is written to the run-time layer, where
    // it hides the base's list. Only the custom key is written there.
    EXPECT_EQ(sb.read(std::string(kRuntimeDir) + "pkg.cfg"), "{\n  \"custom\":[\n    \"x\"\n  ]\n}");
    // The service carries the mark but is not a package, so no run-time file appears. The next one
    // is a package without the mark, and again nothing is written.
    EXPECT_FALSE(sb.exists(std::string(kRuntimeDir) + "sys.cfg"));
    EXPECT_FALSE(sb.exists(std::string(kRuntimeDir) + "other.cfg"));
    EXPECT_EQ(sb.read(std::string(kRuntimeDir) + "last.cfg"), "{\n  \"keep\":true\n}");
}

// A failed upgrade run of the marking build takes the mark away.
TEST(ServiceReset, FailedUpgradeRunResetsMark)
{
    Sandbox sb;
    sb.writableUsr();
    sb.write(std::string(kBaseDir) + "pkg.cfg", base(R"(,"is_package":"yes","custom":["x","kos-upgrade"])"));
    sandbox::Appliance a;
    a.build = 7135;  // too old for the patch: the run fails at its gate
    a.systemPartitionBytes = 0;
    // The fields have to be set before this call, which puts the described appliance into the
    // sandbox.
    a.apply(sb);
    sandbox::PatchVersion p;
    p.write(sb, a.patchDir);
    std::string updater = sb.installUpdater(a.patchDir);
    Result r = sb.run({updater});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.logged("Start reset reason for v.7135 ")) << r.syslogText();
    EXPECT_TRUE(r.logged("Failed to accomplish the update!")) << r.syslogText();
    // The mark is last in the list this time, and x is kept as before. The reset is reached
    // through the updater's own failure path, not by a direct call.
    EXPECT_EQ(sb.read(std::string(kRuntimeDir) + "pkg.cfg"), "{\n  \"custom\":[\n    \"x\"\n  ]\n}");
}

}  // namespace
