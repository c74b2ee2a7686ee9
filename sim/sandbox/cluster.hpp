// A two-node cluster on the simulated appliance: markers, daemons,
// ha.conf, the node status, the peer's message handler and fake cluster
// tools that record their calls. The pre-hook scenarios and the rehearsal
// of a cluster node share it.
#pragma once

#include <string>

#include "sandbox/sandbox.hpp"

namespace sandbox::cluster {

inline constexpr const char* kBuiltinKestha = "/usr/kest/kestha/sbin/kestha";
inline constexpr const char* kPackageKestha = "/var/packages/ZazoVaduzavevuzi/target/sbin/kestha";
inline constexpr const char* kHandler = "/tmp/ha/handle_ais.sh";

// The peer's message handler before the hooks edit it: it selects a branch
// by the message type, and waits for the branches it put in the background.
inline constexpr const char* kHandlerScript = R"(#!/bin/sh
REMOTE_HOST=peer-node
HA_PREFIX=/usr/kest/kestha
log() { echo "log: $*" >> /tmp/ha/handler.log; }
kestha_log() {
    if [ $# -gt 1 ]; then echo "$1: $2" >> /tmp/ha/handler.log; else sed "s/^/$1: /" >> /tmp/ha/handler.log; fi
}
type=$(cut -b 1-8 "$1")
case "$type" in
"P_CHKREQ")
    log "old patch check"
    ;;
"STRUCT  ")
    log "struct"
    ;;
*)
    log "other $type"
    ;;
esac
wait
)";

// The cluster command of either installation.
inline constexpr const char* kKesthaBody = R"(case "$1" in
--status) if [ -e /fake/ha.status ]; then cat /fake/ha.status; else echo healthy; fi ;;
--remote-name) echo peer-node ;;
--remote-drbdip) if [ -e /fake/ha.drbdip ]; then cat /fake/ha.drbdip; else echo 169.254.1.2; fi ;;
--local-name) echo kest-b ;;
esac)";

// The peer's side of a patch check request, before its handler runs
// "/bin/sh /tmp/ha/handle_ais.sh /tmp/ha/msg.req": the web API answers
// `webapi` to the upgrade status request, after it keeps the patch size it
// was given (/tmp/server.pat.size) in /tmp/seen.pat.size; the product
// version; the patch check, passing or not; the node message tool, which
// keeps the reply file it sends in /tmp/reply.copy. The request names a
// patch of 1000 bytes, /volume1/upd@te.pat, and comes from process 4242.
inline void patchCheckPeer(Sandbox& sb, const std::string& webapi, const std::string& productVersion,
                           bool checkFails)
{
    sb.write("/fake/webapi.json", webapi);
    sb.write("/fake/productversion", productVersion + "\n");
    sb.fakeTool("/usr/bin/kestwebapi", "cp /tmp/server.pat.size /tmp/seen.pat.size; cat /fake/webapi.json");
    sb.fakeTool("/usr/kest/bin/kestgetkeyvalue", "cat /fake/productversion");
    sb.fakeTool("/usr/kest/sbin/kestupgrade", "echo checked");
    if (checkFails) {
        sb.failTool("kestupgrade", 1);
    }
    sb.fakeTool("/usr/bin/crm_node", R"(case "$2" in --mesg=-fIlE-:*) cp "${2#--mesg=-fIlE-:}" /tmp/reply.copy ;; esac)");
    sb.write("/volume1/upd@te.pat", std::string(1000, 'p'));
    sb.write("/tmp/ha/msg.req", "P_CHKREQ    4242/volume1/upd@te.pat");
}

struct Cluster {
    bool running = true;
    bool active = true;
    bool package = false;
    bool passive = true;  // a second configured node, online

    // A bare appliance of a cluster-capable build, with the cluster.
    void apply(Sandbox& sb) const
    {
        Appliance a;
        a.systemPartitionBytes = 0;
        a.volumeBytes = 0;
        a.build = 23000;
        a.apply(sb);
        install(sb);
    }

    // The cluster's own files and tools, on an appliance already applied.
    void install(Sandbox& sb) const
    {
        if (running) {
            sb.write("/tmp/.ha.running", "");
        } else {
            sb.write("/tmp/.ha.not.running", "");
        }
        if (active) {
            sb.write("/tmp/ha_role_active", "");
        }
        if (package) {
            sb.write("/var/packages/ZazoVaduzavevuzi/INFO", "package=\"ZazoVaduzavevuzi\"\n");
        }
        // Both cluster daemons "run" as pid 1; the node status as the
        // cluster software keeps it.
        sb.write("/var/run/corosync.pid", "1\n");
        sb.write("/var/run/pacemaker.pid", "1\n");
        sb.write("/.usr-overlay/kest/etc/packages/ZazoVaduzavevuzi/ha.conf",
                 std::string("host0=\"kest-a\"\nhost1=\"") + (passive ? "kest-b" : "") + "\"\n");
        // The cluster software's directory: root's, writable by root alone.
        sb.mkdir("/tmp/ha", 0755);
        sb.write("/tmp/ha/ha_node_status", "kest-a:ONLINE\nkest-b:ONLINE\n");
        sb.write(kHandler, kHandlerScript, 0755);
        sb.fakeTool(kBuiltinKestha, kKesthaBody);
        sb.fakeTool("/usr/local/bin/kestha", kKesthaBody);
        sb.fakeTool(kPackageKestha, kKesthaBody);
        sb.fakeTool("/usr/bin/rsync");
        // One file with /usr/bin/crm_node on merged-/usr hosts.
        sb.fakeTool("/bin/crm_node");
    }
};

}  // namespace sandbox::cluster
