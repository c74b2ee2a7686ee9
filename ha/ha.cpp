// Whether the cluster runs here, and this node's role.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <ha/ha.h>
#include <klib/conf.h>
#include <klib/file.h>
#include <klib/proc.h>

#include "ha/ha_internal.hpp"
#include "ha/ha_log.hpp"

int HAIsRunning()
{
    // The markers live in the shared /tmp: one that is a link or belongs to
    // another user was not left by the system and says nothing.
    if (ha::is_own_regular(HA_RUNNING_MARKER)) {
        return 1;
    }
    if (ha::is_own_regular(HA_NOT_RUNNING_MARKER)) {
        return 0;
    }
    if (KLIBCFileCheckKeyValue(KLIB_CONF_DEFAULTS, "support_ha", "yes", 0) == 1 &&
        KLIBCFileCheckKeyValue(KLIB_CONF_LIVE, "runha", "yes", 0) == 1) {
        return 1;
    }
    if (ha::marker_create(HA_NOT_RUNNING_MARKER) != 0) {
        HA_ERR("Failed to create %s: %s", HA_NOT_RUNNING_MARKER, std::strerror(errno));
    }
    return 0;
}

int HAIsActive()
{
    return HAIsRunning() == 1 && ha::is_own_regular(HA_ROLE_ACTIVE_MARKER) ? 1 : 0;
}

int HAIsKnownPassive()
{
    struct stat st {};
    return HAIsRunning() == 1 && ::lstat(HA_ROLE_ACTIVE_MARKER, &st) != 0 && errno == ENOENT ? 1 : 0;
}

int HAIsStackRunning()
{
    int corosync = KLIBCProcIsAliveByPidFile(HA_COROSYNC_PID) == 1 ? 1 : 0;
    int pacemaker = KLIBCProcIsAliveByPidFile(HA_PACEMAKER_PID) == 1 ? 1 : 0;
    if (corosync != pacemaker) {
        HA_ERR("ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    }
    return corosync == 1 && pacemaker == 1 ? 1 : 0;
}
