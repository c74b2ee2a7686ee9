// The node status file parser and the status words.
#include <gtest/gtest.h>

#include "ha/ha_internal.hpp"

namespace {

// Each row parses one status text, looks up one host in the resulting map and compares its flags,
// or checks that the host is absent.
TEST(HaNodeStatus, ParseTable)
{
    // Words add bits: OFFLINE alone is 0x08, and UNCLEAN with ONFAIL raises it to 0x2A. Matching
    // is case-sensitive but finds a word inside another, the host ends at the first colon, and a
    // repeated host keeps its last line.
    struct Row {
        const char* text;
        const char* host;
        int flags;  // -1: host absent
    } rows[] = {
        {"a: ONLINE\n", "a", 0x04},
        {"a:ONLINE STANDBY PENDING", "a", 0x54},
        {"a: OFFLINE UNCLEAN ONFAIL\n", "a", 0x2A},
        {"a: online\n", "a", 0},
        {"a:b: ONLINE\n", "a", 0x04},
        {"a:b: ONLINE\n", "a:b", -1},
        {"no colon ONLINE\n", "no colon ONLINE", -1},
        {"a: ONLINE\na: OFFLINE\n", "a", 0x08},
        {": ONLINE\n", "", 0x04},
        {"a: XONLINEX\r\n", "a", 0x04},
        {"", "a", -1},
    };
    for (const Row& r : rows) {
        auto nodes = ha::parse_node_status(r.text);
        auto it = nodes.find(r.host);
        if (r.flags < 0) {
            EXPECT_EQ(it, nodes.end()) << r.text;
        } else {
            ASSERT_NE(it, nodes.end()) << r.text;
            EXPECT_EQ(it->second, r.flags) << r.text;
        }
    }
}

}  // namespace
