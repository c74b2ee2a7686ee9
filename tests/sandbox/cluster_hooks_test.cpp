// The cluster pre-hooks against fake cluster tools that record their calls,
// and the handler branches they insert, run on fake peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/cluster.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

using sandbox::cluster::Cluster;
using sandbox::cluster::kBuiltinKestha;
using sandbox::cluster::kHandler;
using sandbox::cluster::kHandlerScript;
using sandbox::cluster::kPackageKestha;
using sandbox::Result;
using sandbox::Sandbox;

// Calls of the fake tools, the recording prefix kept.
bool called(const Result& r, const std::string& line)
{
    // The whole recorded line has to match, path and arguments included, so one changed option
    // makes this false. Checks on part of a call search the text of calls() instead.
    return std::find(r.toolCalls.begin(), r.toolCalls.end(), line) != r.toolCalls.end();
}

// Each call ends with a line end, the last one too, so a pattern that closes with "\n" is anchored
// to the end of a call. The same text serves as the failure message.
std::string calls(const Result& r)
{
    std::string all;
    for (const std::string& c : r.toolCalls) {
        all += c + "\n";
    }
    return all;
}

using Hook = int (*)();

// With the cluster down, all four hooks return 0 without starting a single tool, not even the
// "--status" query that opens the calls of the handler hooks in the tests below. The handler
// script must stay as it was installed.
TEST(ClusterHooks, NotRunningStartsNothing)
{
    // Each hook gets a sandbox of its own, so nothing that one hook leaves behind can hide or
    // cause a change by the next.
    for (Hook hook : {InstallHAUpdtPreHandler, InstallHAPatchCheckHandler, SaveHARemoteDiskInfo, SyncHAKPTISetting}) {
        Sandbox sb;
        Cluster c;
        c.running = false;
        c.apply(sb);
        Result r = sb.call([hook] { return hook(); });
        EXPECT_EQ(r.status, 0) << r.syslogText();
        EXPECT_TRUE(r.toolCalls.empty()) << calls(r);
        EXPECT_EQ(sb.read(kHandler), kHandlerScript);
    }
}

// The calls are compared as one ordered list, so an extra, missing or swapped call fails. The
// order matters: the edited script is copied to the peer before UPDT_PRE is sent, because the
// peer's handler can only act on that message once it has the new branch.
TEST(ClusterHooks, UpdtPreHandlerEditsCopiesAndTellsThePeer)
{
    Sandbox sb;
    Cluster{}.apply(sb);
    // The address line of the cluster command ends with a line end: the
    // rsync target must not carry it.
    Result r = sb.call([] { return InstallHAUpdtPreHandler(); });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.toolCalls, (std::vector<std::string>{
                               "/usr/kest/kestha/sbin/kestha --status",
                               "/usr/kest/kestha/sbin/kestha --remote-name",
                               "/usr/kest/kestha/sbin/kestha --remote-drbdip",
                               "/usr/bin/rsync --port=874 -ltsRcp --password-file=/usr/kest/kestha/etc/confsync/rsync.pw "
                               "/tmp/ha/handle_ais.sh root@169.254.1.2::kestha_root",
                               "/bin/crm_node --node=peer-node --mesg=UPDT_PRE",
                           }));
    std::string script = sb.read(kHandler);
    // The search text spans several lines, so it also proves that the line ends of the inserted
    // block came through the edit and that the label, the log line and the loop stand directly one
    // after another.
    size_t branch = script.find("\"UPDT_PRE\")\nlog \"[UPDT_PRE]\"\n{\nwhile [ 1 ]; do\n");
    ASSERT_NE(branch, std::string::npos) << script;
    EXPECT_LT(branch, script.find("\"STRUCT  \")"));
    // The command substitution, the variable and the backslashes must reach the script as plain
    // text, to be evaluated when the handler runs. Had they been expanded or stripped during the
    // edit, grep would look for the wrong node name.
    EXPECT_NE(script.find("grep \"\\<$($HA_PREFIX/sbin/kestha --local-name)\\>\""), std::string::npos) << script;
}

// With the package variant, the cluster command and the rsync password file both come from the
// package's own paths. The list ends with rsync: unlike the UPDT_PRE hook, this one sends no
// message to the peer after the copy.
TEST(ClusterHooks, PatchCheckHandlerEditsAndCopies)
{
    Sandbox sb;
    Cluster c;
    c.package = true;
    c.apply(sb);
    Result r = sb.call([] { return InstallHAPatchCheckHandler(); });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.toolCalls, (std::vector<std::string>{
                               std::string(kPackageKestha) + " --status",
                               std::string(kPackageKestha) + " --remote-name",
                               std::string(kPackageKestha) + " --remote-drbdip",
                               "/usr/bin/rsync --port=874 -ltsRcp "
                               "--password-file=/var/packages/ZazoVaduzavevuzi/etc/confsync/rsync.pw "
                               "/tmp/ha/handle_ais.sh root@169.254.1.2::kestha_root",
                           }));
    std::string script = sb.read(kHandler);
    size_t added = script.find("\"P_CHKREQ\")\nlog \"[check patch_new]\"\n");
    ASSERT_NE(added, std::string::npos) << script;
    // The installed script already has a P_CHKREQ branch, and a shell case runs the first one that
    // matches. The new branch must therefore stand before the old one, or the old check would go
    // on answering the request.
    EXPECT_LT(added, script.find("\"P_CHKREQ\")\n    log \"old patch check\""));
}

// One row of the condition table: a cluster state, the hook to run on it, and what must be seen
// afterwards. Conditions that make a hook skip its work expect status 0, while a query or step
// that fails expects 255.
struct HandlerCase {
    const char* name;
    Cluster cluster;
    Hook hook;
    // Runs after the cluster has been applied, so it can overwrite or remove what the cluster put
    // there. It is empty where the cluster state alone makes the case.
    std::function<void(Sandbox&)> setup;
    int status;
    std::vector<const char*> logs;
    // Whether the script differs from its installed text afterwards; not checked when the script
    // no longer exists.
    bool edited;
    // Whether rsync was started, not whether it succeeded: the RsyncFails row expects true here
    // together with status 255.
    bool synced;
};

TEST(ClusterHooks, HandlerHookConditionsAndFailures)
{
    Cluster builtin;
    Cluster package;
    package.package = true;
    Cluster passive;
    passive.active = false;
    const HandlerCase cases[] = {
        {"UpdtPreSkipsThePackage", package, InstallHAUpdtPreHandler, nullptr, 0, {}, false, false},
        {"PatchCheckNeedsThePackage", builtin, InstallHAPatchCheckHandler, nullptr, 0, {}, false, false},
        {"PassiveNodeSkips", passive, InstallHAUpdtPreHandler, nullptr, 0, {}, false, false},
        {"Unhealthy", builtin, InstallHAUpdtPreHandler, [](Sandbox& sb) { sb.write("/fake/ha.status", "degraded\n"); },
         0, {"HA is not healthy(degraded), skip run pre hook"}, false, false},
        {"NoStatus", package, InstallHAPatchCheckHandler, [](Sandbox& sb) { sb.write("/fake/ha.status", ""); }, 255,
         {"Failed to get HA status"}, false, false},
        {"NoDrbdAddress", builtin, InstallHAUpdtPreHandler, [](Sandbox& sb) { sb.write("/fake/ha.drbdip", "\n"); },
         255, {"Failed to get remote drbd ip"}, false, false},
        {"SedExitStatusIsNoFailure", package, InstallHAPatchCheckHandler,
         [](Sandbox& sb) {
             // The fake takes the place of the real sed, so the script stays unedited although the
             // hook ran it. Its exit status 1 does not stop the hook: the row expects status 0 and
             // an rsync call all the same, whereas a missing script, in the next row, does end it
             // with 255.
             sb.fakeTool("/bin/sed");
             sb.failTool("sed", 1);
         },
         0, {}, false, true},
        // Nothing to edit, nothing to push.
        {"NoScript", package, InstallHAPatchCheckHandler, [](Sandbox& sb) { sb.remove(kHandler); }, 255,
         {"Failed to sed file: /tmp/ha/handle_ais.sh"}, false, false},
        {"RsyncFails", builtin, InstallHAUpdtPreHandler, [](Sandbox& sb) { sb.failTool("rsync", 1); }, 255,
         {"Failed to sync the updated handle ais file to remote"}, true, true},
    };
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        c.cluster.apply(sb);
        // A row with nullptr holds an empty std::function, and calling that would throw.
        if (c.setup) {
            c.setup(sb);
        }
        Hook hook = c.hook;
        Result r = sb.call([hook] { return hook(); });
        EXPECT_EQ(r.status, c.status) << r.syslogText();
        for (const char* line : c.logs) {
            EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
        }
        // The NoScript row removes the file, so there is nothing to compare in that case.
        if (sb.exists(kHandler)) {
            EXPECT_EQ(sb.read(kHandler) != kHandlerScript, c.edited);
        }
        bool synced = calls(r).find("/usr/bin/rsync ") != std::string::npos;
        EXPECT_EQ(synced, c.synced) << calls(r);
        // rfind with position 0 returns 0 only when the call begins with the text, so this is a
        // test for a prefix. No row may message the peer: the hook either stops early, fails at
        // the copy, or is the patch check hook, which sends nothing.
        for (const std::string& call : r.toolCalls) {
            EXPECT_NE(call.rfind("/bin/crm_node ", 0), 0U) << call;
        }
    }
}

// The peer's disk info is copied from the temporary directory to a lasting one. The second half
// repeats the call without the source file: the failed copy is logged, yet the status stays 0.
TEST(ClusterHooks, RemoteDiskInfoIsKept)
{
    Sandbox sb;
    Cluster{}.apply(sb);
    sb.write("/tmp/ha/info_hd.remote", "disk info of the peer\n");
    sb.mkdir("/var/lib/ha");
    Result r = sb.call([] { return SaveHARemoteDiskInfo(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("/var/lib/ha/info_hd.remote"), "disk info of the peer\n");

    sb.remove("/tmp/ha/info_hd.remote");
    Result missing = sb.call([] { return SaveHARemoteDiskInfo(); });
    EXPECT_EQ(missing.status, 0);
    EXPECT_TRUE(missing.logged("Failed to copy /tmp/ha/info_hd.remote")) << missing.syslogText();
}

// The inserted patch check branch, run by the handler on a fake peer with
// a request message of each outcome.
struct PatchCheckCase {
    const char* name;
    const char* webapi;  // the peer's upgrade status reply
    // Makes the peer's own check of the patch fail. The CheckFailed row combines it with a reply
    // that allows the upgrade, so that result 3 can come only from the check.
    bool checkFails;
    // Selects the size expected in sizeSeen: the row with 6.2.2 expects 1000, the rows with 6.2
    // expect 500.
    const char* productVersion;
    // The number the peer sends back: 0 for passed, 1 for not allowed, 2 when the refusal gives
    // lack of volume space as its reason, 3 when the check itself failed.
    int result;
    const char* sizeSeen;
    bool sizeNameLinked = false;  // another user's link stands at /tmp/server.pat.size
};

// The hook edits the script first, then the same sandbox plays the peer and its shell runs that
// edited script on a request message. This shows that the inserted text works as shell code, which
// the text searches further up cannot.
TEST(HandlerBranches, PatchCheckRequest)
{
    const char* allowed = R"({"data":{"allow_upgrade":true},"success":true})";
    const PatchCheckCase cases[] = {
        {"Passed", allowed, false, "6.2.2", 0, "1000"},
        {"NotAllowed", R"({"data":{"allow_upgrade":false},"success":true})", false, "6.2", 1, "500"},
        {"NoSpace", R"({"data":{"allow_upgrade":false,"reason":"no enough volume space"},"success":true})", false,
         "6.2", 2, "500"},
        {"CheckFailed", allowed, true, "6.2", 3, "500"},
        // The size is renamed onto the name: the link is replaced, its
        // target never written.
        {"SizeNameLinkedElsewhere", allowed, false, "6.2", 0, "500", true},
    };
    for (const PatchCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        Cluster cluster;
        cluster.package = true;
        cluster.apply(sb);
        // The rest depends on the inserted branch: without it, the old P_CHKREQ branch would
        // answer and the later failures would mislead.
        ASSERT_EQ(sb.call([] { return InstallHAPatchCheckHandler(); }).status, 0);

        sandbox::cluster::patchCheckPeer(sb, c.webapi, c.productVersion, c.checkFails);
        // Written in every case, although only the last one plants a link to it, so that the check
        // after the run can be the same for all rows.
        sb.write("/etc/victim", "keep\n");
        if (c.sizeNameLinked) {
            sb.plant("/tmp/server.pat.size", sandbox::Planted::Link, "/etc/victim");
        }

        sandbox::RunOptions opts;
        opts.timeout = std::chrono::seconds(20);
        Result r = sb.run({"/bin/sh", kHandler, "/tmp/ha/msg.req"}, opts);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
        // The prefix test also covers temporary names that begin with server.pat.size, so a file
        // left over from before the rename would show up as well. The iterator runs outside the
        // sandbox and needs the host's path.
        for (const auto& e : std::filesystem::directory_iterator(sb.host("/tmp"))) {
            EXPECT_NE(e.path().filename().string().rfind("server.pat.size", 0), 0U) << e.path();
        }
        // The reply has three lines, with the result last and no line end after it. For NoSpace it
        // reads P_CHKRES, 4242, 2.
        EXPECT_EQ(sb.read("/tmp/reply.copy"), "P_CHKRES\n4242\n" + std::to_string(c.result));
        // The size file itself must be gone by the end of the run, so its value is checked through
        // what was recorded in /tmp/seen.pat.size during the run.
        EXPECT_EQ(sb.read("/tmp/seen.pat.size"), std::string(c.sizeSeen) + "\n");
        // The message names a reply file instead of carrying the reply. The number that ends the
        // file name differs from run to run, which calls for a pattern instead of called().
        EXPECT_TRUE(std::regex_search(calls(r), std::regex(R"(crm_node --node=peer-node --mesg=-fIlE-:/tmp/ha/\.ha\.patch\.check\.\d+\n)")))
            << calls(r);
        // The patch file remains on the volume only after a passed check; each refusal must leave
        // none behind.
        EXPECT_EQ(sb.exists("/volume1/upd@te.pat"), c.result == 0);
        EXPECT_FALSE(sb.exists("/tmp/ha/msg.req"));
        EXPECT_FALSE(sb.exists("/tmp/server.pat.size"));
        std::string log = sb.read("/tmp/ha/handler.log");
        EXPECT_NE(log.find("log: [check patch_new]"), std::string::npos) << log;
        EXPECT_EQ(log.find("old patch check"), std::string::npos) << log;
        // Every refusal logs the same failed check, whatever its cause: NotAllowed expects this
        // line too, although its row leaves checkFails false.
        if (c.result != 0) {
            EXPECT_NE(log.find("notice: check-pat failed: kestupgrade --check-pat fail"), std::string::npos) << log;
        }
        EXPECT_TRUE(called(r, "/usr/bin/kestwebapi --exec api=KEST.Core.Upgrade method=status")) << calls(r);
        // The reply file is gone once sent.
        for (const auto& e : std::filesystem::directory_iterator(sb.host("/tmp/ha"))) {
            EXPECT_NE(e.path().filename().string().rfind(".ha.patch.check.", 0), 0U) << e.path();
        }
    }
}

// The inserted UPDT_PRE branch: once the patch is on the peer and the peer
// is standby, it clears the busy mark until the peer shows Online again.
TEST(HandlerBranches, UpdtPreWaitsForTheStandbyPeer)
{
    Sandbox sb;
    Cluster{}.apply(sb);
    ASSERT_EQ(sb.call([] { return InstallHAUpdtPreHandler(); }).status, 0);
    sb.write("/upd@te.pat", "patch");
    sb.write("/tmp/ha/ha_remote_busy", "");
    // The output shows the peer as standby and as Online at once, so whichever state the branch
    // waits for is there at the first look. The run can then end without the fake having to change
    // its answer midway.
    sb.fakeTool("/usr/bin/crm", "echo 'Node kest-b: standby'; echo 'Online: [ kest-b ]'");
    sb.fakeTool("/usr/bin/sleep");  // the branch's pauses, without the wait
    sb.write("/tmp/ha/msg.req", "UPDT_PRE");
    Result r = sb.run({"/bin/sh", kHandler, "/tmp/ha/msg.req"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(sb.read("/tmp/ha/handler.log").find("log: [UPDT_PRE]"), std::string::npos);
    EXPECT_FALSE(sb.exists("/tmp/ha/ha_remote_busy"));
    // The fake sleep returns at once, so the pauses can be seen only as recorded calls, and their
    // number is part of what is checked.
    EXPECT_EQ(std::count(r.toolCalls.begin(), r.toolCalls.end(), "/usr/bin/sleep 1"), 10) << calls(r);
    EXPECT_EQ(std::count(r.toolCalls.begin(), r.toolCalls.end(), "/usr/bin/crm status"), 2) << calls(r);
    // This call comes from the command substitution inside the inserted grep, which shows that it
    // was evaluated when the handler ran and not when the hook made the edit.
    EXPECT_TRUE(called(r, "/usr/kest/kestha/sbin/kestha --local-name")) << calls(r);
}

// The KPTI hook: the local setting through the web API, the request to the
// peer through the node message tool, the peer's reply file.
struct KptiCase {
    const char* name;
    bool passive;
    // When true, the support key is added to kestinfo.conf; without that key the hook stops before
    // it asks for the setting.
    bool supported;
    const char* local;  // the web API's "get" output
    const char* reply;  // the peer's reply; nullptr for none
    int status;
    std::vector<const char*> logs;
    const char* request;  // the value the request must end with; nullptr for no request
};

// Each row drives the hook through up to three steps: reading the local setting, sending it to the
// peer, and judging the peer's reply. A missing passive server or missing support ends it early
// with status 0; a failed step gives 255.
TEST(KptiHook, SynchronizesThePeer)
{
    const char* on = R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
    const char* off = R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":true})";
    const char* ok = R"({"success":true})";
    // Both JSON answers are strict about type. The text "yes" in place of a boolean fails the
    // local step, so no request goes out, and the text "true" as success in the peer's reply
    // counts as a failure after the request was sent.
    const KptiCase cases[] = {
        {"Enabled", true, true, on, ok, 0,
         {"Start synchronizing KPTI setting", "Retrieving KPTI setting", "KPTI setting: enabled", "Setting remote KPTI",
          "Succeeded in synchronizing KPTI setting"},
         "true"},
        {"Disabled", true, true, off, ok, 0, {"KPTI setting: disabled", "Succeeded in synchronizing KPTI setting"},
         "false"},
        {"NoPassive", false, true, on, ok, 0, {"Cluster without passive server, skip synchronizing KPTI setting"},
         nullptr},
        {"NotSupported", true, false, on, ok, 0, {"Do not support KPTI"}, nullptr},
        {"LocalReplyUnreadable", true, true, R"({"data":{"enable_spectre_meltdown_mitigation":"yes"}})", ok, 255,
         {"Failed to check KPTI resposne", "Failed to get local KPTI setting"}, nullptr},
        {"SuccessAsText", true, true, on, R"({"success":"true"})", 255,
         {"WebAPI failure: /tmp/ha/ha.webapi.return.", "Failed to set remote KPTI"}, "true"},
        {"NoReply", true, true, off, nullptr, 255, {"No response: /tmp/ha/ha.webapi.return.", "Failed to set remote KPTI"},
         "false"},
    };
    for (const KptiCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        Cluster cluster;
        cluster.passive = c.passive;
        cluster.apply(sb);
        if (c.supported) {
            // The key is appended to the present content, because writing the file anew would drop
            // the settings the cluster put there.
            sb.write("/etc.defaults/kestinfo.conf",
                     sb.read("/etc.defaults/kestinfo.conf") + "support_spectre_meltdown_mitigation=\"yes\"\n");
        }
        sb.write("/fake/kpti.json", c.local);
        sb.fakeTool("/usr/kest/bin/kestwebapi", "cat /fake/kpti.json");
        if (c.reply != nullptr) {
            sb.write("/fake/kpti.reply", c.reply);
        }
        // The message is the fourth argument. "API_REQ " fills its bytes 1 to 8 and the process
        // id, padded with blanks, bytes 9 to 16: id 1234 takes four blanks and four digits. The
        // fake cuts out that field, strips the blanks and puts the reply under the name that ends
        // in the id. The closing exit 0 keeps a silent peer from looking like a failed send, as
        // the file test alone would end with status 1.
        sb.fakeTool("/usr/bin/crm_node", R"(pid=$(printf '%s' "$4" | cut -b 9-16 | tr -d ' ')
[ -e /fake/kpti.reply ] && cp /fake/kpti.reply /tmp/ha/ha.webapi.return.$pid
exit 0)");
        Result r = sb.call([] { return SyncHAKPTISetting(); });
        EXPECT_EQ(r.status, c.status) << r.syslogText();
        for (const char* line : c.logs) {
            EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
        }
        std::string all = calls(r);
        // These rows must stop before anything is sent, so the checks on the request below do not
        // apply to them.
        if (c.request == nullptr) {
            EXPECT_EQ(all.find("crm_node"), std::string::npos) << all;
            continue;
        }
        EXPECT_TRUE(called(r, "/usr/kest/bin/kestwebapi --exec api=KEST.Core.Hardware.SpectreMeltdown method=get version=1"))
            << all;
        // The eight-character class covers the padded process id, which is not known here. The
        // closing "\n" makes the value the end of the call, so nothing may follow "true" or
        // "false".
        std::regex request(std::string(R"(/usr/bin/crm_node --node peer-node --mesg API_REQ [ \d]{8}--exec )"
                                       R"(api=KEST\.Core\.Hardware\.SpectreMeltdown method=set version=1 )"
                                       R"(enable_spectre_meltdown_mitigation=)") +
                           c.request + "\n");
        EXPECT_TRUE(std::regex_search(all, request)) << all;
    }
}

// The reply's name holds only the process id: a reply left there by an
// earlier process of the same id is removed before the request, so that it
// never passes for the peer's, and the peer's reply goes once read.
TEST(KptiHook, EarlierReplyOfTheSameIdIsNotThePeers)
{
    for (bool peerReplies : {false, true}) {
        SCOPED_TRACE(peerReplies ? "the peer replies" : "the peer is silent");
        Sandbox sb;
        Cluster{}.apply(sb);
        sb.write("/etc.defaults/kestinfo.conf",
                 sb.read("/etc.defaults/kestinfo.conf") + "support_spectre_meltdown_mitigation=\"yes\"\n");
        sb.write("/fake/kpti.json", R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})");
        sb.fakeTool("/usr/kest/bin/kestwebapi", "cat /fake/kpti.json");
        if (peerReplies) {
            sb.write("/fake/kpti.reply", R"({"success":true})");
        }
        sb.fakeTool("/usr/bin/crm_node", R"(pid=$(printf '%s' "$4" | cut -b 9-16 | tr -d ' ')
[ -e /fake/kpti.reply ] && cp /fake/kpti.reply /tmp/ha/ha.webapi.return.$pid
exit 0)");
        sandbox::RunOptions opts;
        // Bounds the silent case, where the hook gets no reply at all; a run that went on past
        // this limit would show in timedOut.
        opts.timeout = std::chrono::seconds(30);
        Result r = sb.call(
            [] {
                // The old reply has to be written inside the call, because the hook builds the
                // file name from the id of the process it runs in, and the test's own process may
                // have another. Its content reports success, so a hook that read it would return 0
                // where the silent case expects 255.
                std::string stale = "/tmp/ha/ha.webapi.return." + std::to_string(::getpid());
                std::FILE* f = std::fopen(stale.c_str(), "we");
                if (f == nullptr || std::fputs(R"({"success":true})", f) == EOF || std::fclose(f) != 0) {
                    // A value the hook is not expected to return here, so a failure to prepare the
                    // file cannot pass for either expected status.
                    return 100;
                }
                return SyncHAKPTISetting();
            },
            opts);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, peerReplies ? 0 : 255) << r.syslogText();
        if (!peerReplies) {
            EXPECT_TRUE(r.logged("No response: /tmp/ha/ha.webapi.return.")) << r.syslogText();
        }
        // Holds for both cases: the old file is removed before the request, and the peer's reply
        // is removed after it has been read.
        for (const auto& e : std::filesystem::directory_iterator(sb.host("/tmp/ha"))) {
            EXPECT_NE(e.path().filename().string().rfind("ha.webapi.return.", 0), 0U) << e.path();
        }
    }
}

// The whole pre-hook run: a failing hard cluster hook ends it before the
// later rows.
TEST(ClusterHooks, HardFailureEndsThePreHookRun)
{
    Sandbox sb;
    Cluster{}.apply(sb);
    // On the built-in cluster this makes the UPDT_PRE hook return 255, as in the RsyncFails row.
    // The same value must then appear as err in the log line and as the exit status of the
    // updater.
    sb.failTool("rsync", 1);
    sb.installUpdater("/upd");
    Result r = sb.run({"/upd/updater", "-k", "pre"});
    EXPECT_EQ(r.status, 255) << r.syslogText();
    EXPECT_TRUE(r.logged("upgrade flow is interruptted by hard type pre-hook, err=255")) << r.syslogText();
    EXPECT_FALSE(r.logged("execute hook action for version: 23722")) << r.syslogText();
}

}  // namespace
