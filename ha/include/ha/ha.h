// The cluster library: what the updater needs to know about the two-node
// high-availability cluster, read from marker files, the system
// configuration, ha.conf, the cluster daemons' pid files and the node
// status file. Every query answers rather than fails; errors are only
// logged, in the library's own "[HA-%s] %s:%d: " format.
#pragma once

#include <cstddef>

// The log writer is part of the library's interface.
#include <ha/ha_log.h>

// Node selectors of HAGetNodeState.
inline constexpr int HA_NODE_LOCAL = 1;
inline constexpr int HA_NODE_REMOTE = 2;
inline constexpr int HA_NODE_HOST0 = 3;
inline constexpr int HA_NODE_HOST1 = 4;

// Node states.
enum : int {
    HA_NODE_STATE_UNKNOWN = 0,
    HA_NODE_STATE_STANDALONE = 1,
    HA_NODE_STATE_NONE = 2,
    HA_NODE_STATE_ONLINE = 3,
    HA_NODE_STATE_WARNING_ONLINE = 4,
    HA_NODE_STATE_WARNING_OFFLINE = 5,
    HA_NODE_STATE_OFFLINE = 6,
    HA_NODE_STATE_ERROR = 7,
};

// Flag bits of a host in the node status file.
inline constexpr int HA_CRM_UNCLEAN = 0x02;
inline constexpr int HA_CRM_ONLINE = 0x04;
inline constexpr int HA_CRM_OFFLINE = 0x08;
inline constexpr int HA_CRM_STANDBY = 0x10;
inline constexpr int HA_CRM_ONFAIL = 0x20;
inline constexpr int HA_CRM_PENDING = 0x40;

// Cluster statuses.
enum : int {
    CLUSTER_NORMAL = 1,
    CLUSTER_DEGRADED = 2,
    CLUSTER_FAILED = 3,
    CLUSTER_NOT_RUNNING = 4,
    CLUSTER_SINGLE = 5,
};

// Conf types of HAConfGet (index into the key table); 30 to 40 take an
// index 0 to 11 appended to the key name.
enum : int {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_COROSYNC_KEY = 12,
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_IF = 30,
    HA_CONF_MAC1 = 40,
    HA_CONF_TYPE_MAX = 48,
};

// Fixed paths.
inline constexpr const char* HA_RUNNING_MARKER = "/tmp/.ha.running";
inline constexpr const char* HA_NOT_RUNNING_MARKER = "/tmp/.ha.not.running";
inline constexpr const char* HA_ROLE_ACTIVE_MARKER = "/tmp/ha_role_active";
inline constexpr const char* HA_COROSYNC_PID = "/var/run/corosync.pid";
inline constexpr const char* HA_PACEMAKER_PID = "/var/run/pacemaker.pid";
// The cluster software's directory. A file in it counts only when the
// directory is root's own, which nobody else may write, and the file root's
// sole regular file.
inline constexpr const char* HA_CLUSTER_DIR = "/tmp/ha";
inline constexpr const char* HA_NODE_STATUS_FILE = "/tmp/ha/ha_node_status";
inline constexpr const char* HA_CONF_FILE = "/usr/kest/etc/packages/ZazoVaduzavevuzi/ha.conf";
inline constexpr const char* HA_CONF_CACHE = "/tmp/.ha.conf";
inline constexpr const char* HA_HOSTNAME_TMP = "/tmp/.ha.hostname.original";
inline constexpr const char* HA_HOSTNAME_VAR = "/var/lib/ha/ha.hostname.original";
inline constexpr const char* HA_KERNEL_SERIAL = "/proc/sys/kernel/kest_serial";

// 1 when the cluster runs on this appliance, else 0. With the cluster off
// by configuration it creates /tmp/.ha.not.running, so that later calls
// answer 0 without reading the configuration.
[[nodiscard]] int HAIsRunning();
// 1 when the cluster runs and this node is the active one, else 0.
[[nodiscard]] int HAIsActive();
// 1 when the cluster runs and this node is known to be the passive one:
// nothing at all stands at the active-role marker. An entry there that is
// not root's own marker leaves the role unknown: 0, as for a node that is
// active or a cluster that does not run.
[[nodiscard]] int HAIsKnownPassive();
// 1 when both cluster daemons (corosync, pacemaker) run, else 0.
[[nodiscard]] int HAIsStackRunning();
// Flag bits (HA_CRM_*) of `host` in the node status file; 0 when absent or
// unreadable.
[[nodiscard]] int HAGetCrmNodeFlags(const char* host);
// State (HA_NODE_STATE_*) of the selected node.
[[nodiscard]] int HAGetNodeState(int selector);
// Cluster status 1 to 5 (CLUSTER_*).
[[nodiscard]] int HAGetClusterStatus();
// 1 the cluster has a passive node, 0 it has none, -1 undetermined.
[[nodiscard]] int HAHasPassive();
// The host name the cluster knows this node by (64-byte buffer). 1 found,
// 0 or -1 not found.
int HAGetLocalHostname(char* buf);
// The kernel's host name without its domain part, under the host lock
// (64-byte buffer). 1 found, 0 empty, -1 failure (KLIB_ERR_LOCK,
// KLIB_ERR_SYSTEM).
int ha_net_lnx_get_hostname(char* buf);
// A value of ha.conf, through the /tmp/.ha.conf cache. 0 found, -1 not
// found or failure.
int HAConfGet(int type, int index, char* buf, int size);
// The serial number (which 0: the appliance's): the cluster's from
// ha.conf, else the kernel's. 0, or -1 when none could be read.
int ha_get_sn(int which, char* buf, int size);
// vsnprintf that reports a cut: characters written, or -1 when the output
// did not fit or formatting failed.
int HASnprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
