/*
 * Tells whether this machine is a gluster storage node, giving 1 or 0, or the negative result of a
 * failed lookup.
 */
#include <klib/conf.h>
#include <klib/file.h>
#include <klib/volume.h>

#include <cstdlib>

namespace {

constexpr const char* kGlusterConf = "/var/packages/GlusterfsMgmt/etc/kestgluster.conf";

}  // namespace

int KLIBCGlusterIsStorageNode()
{
    if (KLIBCFileCheckKeyValue(KLIB_CONF_LIVE, "join_kos_cms", "yes", 0) != 1) {
        return 0;
    }
    if (KLIBCFileIsRegular(kGlusterConf) != 1) {
        return 0;
    }
    char id[64] = {};
    int rc = KLIBCFileGetKeyValue(kGlusterConf, "gluster_id", id, sizeof id, 0);
    if (rc <= 0) {
        return rc;
    }
    char role[8] = {};
    rc = KLIBCFileGetKeyValue(kGlusterConf, "role", role, sizeof role, 0);
    if (rc <= 0) {
        return rc;
    }
    // Bit 0 of a role from 1 to 15 decides: "5" gives 1, "6" gives 0, and "17" is out of range,
    // becoming 0 first.
    long value = std::strtol(role, nullptr, 10);
    if (value < 1 || value > 15) {
        value = 0;
    }
    return (value & 1) != 0 ? 1 : 0;
}
