// Values of the cluster configuration file, through the /tmp/.ha.conf cache.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <ha/ha.h>
#include <klib/file.h>
#include <klib/list.h>

#include "core/io.hpp"
#include "file/file_internal.hpp"
#include "ha/ha_internal.hpp"
#include "ha/ha_log.hpp"

namespace {

constexpr const char* kKeys[] = {
    "drbd_if",        "drbd_if_origin", "drbd_ip0",      "drbd_ip1",      "drbd_netmask",      "drbd_bond_mode_origin",
    "drbd_mtu_origin", "host0",         "host1",         "ip0",           "ip1",               "ping_serv_ip",
    "corosync_key",   "ha_sn",          "ha_sn_custom",  "ha_model",      "ha_unique",         "ha_hostname",
    "ha_if_main",     "ha_gateway",     "begin_time",    "is_hybrid",     "model_group",       "model0",
    "model1",         "maxdisks0",      "maxdisks1",     "sn0",           "sn1",               "lan_num",
    "ha_if",          "ha_ip",          "ha_netmask",    "ha_if_enabled", "ha_bond_if",        "ha_bond_ip",
    "ha_bond_netmask", "ha_bond_if_enabled", "ha_mac_",  "mac0_",         "mac1_",
};
static_assert(std::size(kKeys) == HA_CONF_MAC1 + 1);

constexpr int kMaxIndex = 11;

// The cache is readable by every user (tools without root rights read
// the cluster's names from it); ha.conf is root's alone. The cluster key and
// the serial numbers, from which the credential vault's key is derived,
// stay in ha.conf.
constexpr const char* kSecretKeys[] = {"corosync_key", "ha_sn", "ha_sn_custom", "sn0", "sn1"};

bool cached_key(const char* key)
{
    for (const char* secret : kSecretKeys) {
        if (std::strcmp(key, secret) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace ha {

std::string conf_key_name(int type, int index)
{
    if (type < 0 || type > HA_CONF_MAC1) {
        return {};
    }
    if (type < HA_CONF_HA_IF) {
        return kKeys[type];
    }
    if (index < 0 || index > kMaxIndex) {
        return {};
    }
    return std::string(kKeys[type]) + std::to_string(index);
}

bool conf_file_get(const char* path, const char* key, std::string& out)
{
    klib::UniqueFile f(std::fopen(path, "re"));
    return f && conf_stream_get(f.get(), key, out);
}

bool conf_stream_get(FILE* f, const char* key, std::string& out)
{
    KLIBCSzList* wanted = KLIBCSzListAlloc(512);
    KLIBCSzHash* hash = KLIBCSzHashAlloc(1024);
    bool found = false;
    if (wanted != nullptr && hash != nullptr && KLIBCSzListPush(&wanted, key) >= 0 &&
        klib::file::get_keys(f, wanted, &hash, "=") > 0) {
        if (const char* v = KLIBCSzHashGetValue(hash, key); v != nullptr) {
            char value[1024];
            if (HASnprintf(value, sizeof value, "%s", v) >= 0) {
                out = value;
                found = true;
            }
        }
    }
    KLIBCSzHashFree(hash);
    KLIBCSzListFree(wanted);
    return found;
}

}  // namespace ha

int HAConfGet(int type, int index, char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        HA_ERR("%s", std::strerror(EINVAL));
        return -1;
    }
    // Types past the key table are aliases of a node's own keys, which
    // nothing here asks for.
    if (type < 0 || type > HA_CONF_MAC1) {
        HA_ERR("%s", std::strerror(EINVAL));
        HA_ERR("Failed to map conf type %d to real conf type", type);
        return -1;
    }
    std::string key = ha::conf_key_name(type, index);
    if (key.empty()) {
        HA_ERR("Failed to get the key of conf type %d, idx %d", type, index);
        return -1;
    }
    std::string value;
    bool found = false;
    bool cached = cached_key(key.c_str());
    // Only a cache this process's user wrote is believed: anyone may plant
    // a file (or a FIFO, which would block the read) in /tmp.
    if (cached) {
        klib::UniqueFile cache = klib::io::open_own(HA_CONF_CACHE);
        found = cache && ha::conf_stream_get(cache.get(), key.c_str(), value);
    }
    if (!found) {
        if (!ha::conf_file_get(HA_CONF_FILE, key.c_str(), value)) {
            return -1;
        }
        if (cached && ha::kv_file_set(HA_CONF_CACHE, key.c_str(), value.c_str(), cached_key) != 0) {
            HA_ERR("Failed to set key");
        }
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", value.c_str());
    return 0;
}
