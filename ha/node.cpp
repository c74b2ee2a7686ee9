// Node flags from the node status file and the state of one node.
#include <cerrno>
#include <cstring>
#include <string>

#include <ha/ha.h>

#include "core/io.hpp"
#include "ha/ha_internal.hpp"
#include "ha/ha_log.hpp"

namespace ha {

// Turns the text of the node status file into flag bits per host and maps one host's bits to a
// node state. HAGetNodeState first settles whether the cluster runs, then picks a configured host
// name, for which HAGetCrmNodeFlags reads and parses the whole file. Nothing is cached here, so
// two queries may see different contents. Words are matched anywhere in a status: "UNCLEAN
// OFFLINE" gives 0x02 | 0x08 = 0x0a.
int status_flags(std::string_view status)
{
    static constexpr struct {
        const char* word;
        int bit;
    } kWords[] = {{"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE},   {"OFFLINE", HA_CRM_OFFLINE},
                  {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING}};
    int flags = 0;
    for (const auto& w : kWords) {
        if (status.find(w.word) != std::string_view::npos) {
            flags |= w.bit;
        }
    }
    return flags;
}

// Splits a line at its first ':' and keeps the name as written, spaces included, so a lookup must
// match it exactly.
std::map<std::string, int, std::less<>> parse_node_status(std::string_view text)
{
    std::map<std::string, int, std::less<>> nodes;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed still counts: it is taken whole, and the empty rest ends
        // the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        nodes[std::string(line.substr(0, colon))] = status_flags(line.substr(colon + 1));
    }
    return nodes;
}

}  // namespace ha

int HAGetCrmNodeFlags(const char* host)
{
    if (host == nullptr) {
        HA_ERR("%s", std::strerror(EINVAL));
        return 0;
    }
    klib::UniqueFile f = klib::io::read_stream(klib::io::open_private(HA_NODE_STATUS_FILE, 0));
    if (!f) {
        HA_ERR("Failed to open %s: %m", HA_NODE_STATUS_FILE);
        return 0;
    }
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;) {
        text.append(chunk, n);
    }
    auto nodes = ha::parse_node_status(text);
    auto it = nodes.find(std::string_view(host));
    return it == nodes.end() ? 0 : it->second;
}

int HAGetNodeState(int selector)
{
    if (selector == 0) {
        return HA_NODE_STATE_UNKNOWN;
    }
    // With no cluster, any non-zero selector other than the local node and host 0 gets NONE, even
    // one that has no constant.
    if (HAIsRunning() == 0 || HAIsStackRunning() == 0) {
        return selector == HA_NODE_LOCAL || selector == HA_NODE_HOST0 ? HA_NODE_STATE_STANDALONE
                                                                       : HA_NODE_STATE_NONE;
    }
    char local[64] = {};
    // Not fatal, as host 0 and host 1 are picked from the configuration alone; only the local and
    // remote selectors compare against this name.
    if (HAGetLocalHostname(local) != 1) {
        HA_ERR("Failed to get host name");
        local[0] = '\0';
    }
    char host0[64] = {};
    char host1[64] = {};
    if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0) {
        host0[0] = '\0';
    }
    if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) != 0) {
        host1[0] = '\0';
    }
    const char* picked = nullptr;
    switch (selector) {
    case HA_NODE_HOST0:
        picked = host0;
        break;
    case HA_NODE_HOST1:
        picked = host1;
        break;
    case HA_NODE_LOCAL:
    case HA_NODE_REMOTE:
        if (std::strcmp(host0, local) == 0) {
            picked = selector == HA_NODE_LOCAL ? host0 : host1;
        } else if (std::strcmp(host1, local) == 0) {
            picked = selector == HA_NODE_LOCAL ? host1 : host0;
        } else {
            HA_INFO("Failed to check node %d", selector);
            return HA_NODE_STATE_UNKNOWN;
        }
        break;
    default:
        return HA_NODE_STATE_UNKNOWN;
    }
    if (picked[0] == '\0') {
        return HA_NODE_STATE_NONE;
    }
    int flags = HAGetCrmNodeFlags(picked);
    HA_INFO("node:%d. crmst:0x%x", selector, flags);
    // The order of the tests matters: ONFAIL outranks the rest, and OFFLINE is tested before
    // ONLINE, so a status with both words counts as offline.
    if ((flags & HA_CRM_ONFAIL) != 0) {
        return HA_NODE_STATE_ERROR;
    }
    if (flags == HA_CRM_OFFLINE || flags == (HA_CRM_OFFLINE | HA_CRM_UNCLEAN)) {
        return HA_NODE_STATE_OFFLINE;
    }
    if ((flags & HA_CRM_OFFLINE) != 0) {
        return HA_NODE_STATE_WARNING_OFFLINE;
    }
    // Also catches the 0 that HAGetCrmNodeFlags returns for an unreadable file or an absent host.
    if ((flags & HA_CRM_ONLINE) == 0) {
        return HA_NODE_STATE_UNKNOWN;
    }
    // Any extra bit turns online into a warning, as ONLINE | STANDBY = 0x14 does.
    return flags == HA_CRM_ONLINE ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_WARNING_ONLINE;
}
