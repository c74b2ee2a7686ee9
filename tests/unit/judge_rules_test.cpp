// The judge's rules that need no appliance: the durability rule over a
// recorded log, and what no run may touch over two snapshots.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "judge/durability.hpp"
#include "judge/untouched.hpp"

namespace {

// The durability rule: a rename onto a trusted name follows an fsync of the
// file, and its directory is synced before the next change elsewhere that
// a later boot or run reads as coming after it.
TEST(DurabilityRule, DirectorySyncComesBeforeWhatReliesOnIt)
{
    auto line = [](const char* op, const char* path, const char* from = "") {
        return std::string("1\t") + op + "\t" + path + "\t" + path + "\t" + from + "\n";
    };
    const std::string write = line("open", "/v/x.tmp") + line("fsync", "/v/x.tmp") + line("rename", "/v/x", "/v/x.tmp");
    struct Log {
        const char* name;
        std::string log;
        const char* broken;  // "" for none
    };
    const Log logs[] = {
        {"synced", write + line("fsync", "/v") + line("unlink", "/v/b/mark"), ""},
        {"same directory first", write + line("unlink", "/v/y") + line("fsync", "/v") + line("unlink", "/v/b/mark"), ""},
        {"sync", write + line("sync", "/") + line("unlink", "/v/b/mark"), ""},
        {"synced too late", write + line("unlink", "/v/b/mark") + line("fsync", "/v"),
         "its directory /v was not synced before unlink /v/b/mark, which relies on it"},
        {"never synced", write, "its directory /v was not synced after"},
        {"file not synced", line("open", "/v/x.tmp") + line("rename", "/v/x", "/v/x.tmp") + line("fsync", "/v"),
         "/v/x.tmp was not synced first"},
        {"untrusted", line("rename", "/tmp/x", "/tmp/x.tmp"), ""},
    };
    for (const Log& l : logs) {
        std::vector<std::string> broken = sandbox::sweep::durability(l.log, {"/v/*"});
        if (*l.broken == '\0') {
            EXPECT_TRUE(broken.empty()) << l.name << ": " << (broken.empty() ? "" : broken[0]);
        } else {
            ASSERT_EQ(broken.size(), 1U) << l.name;
            EXPECT_NE(broken[0].find(l.broken), std::string::npos) << l.name << ": " << broken[0];
        }
    }
}

// What no run may change, each named: a file of another volume, of the
// system partition outside /.kest, of /etc, of the rest of the running
// root; a mode or an extended attribute alone is a change too; what the
// update writes on the running root is none.
TEST(Untouched, NamesWhatChanged)
{
    namespace sw = sandbox::sweep;
    sw::Snapshot before;
    before.volumes = {{"/volume2", "volume"}, {"/volume2/cat.jpg", "4:1 100644 1026:100"}};
    before.system = {{"/usr", "dir 40755 0:0"}};
    before.root = {{"/etc/kestinfo.conf", "10:2 100644 0:0"}, {"/etc.defaults/VERSION", "20:3 100644 0:0"}};
    struct Row {
        const char* name;
        std::function<void(sw::Snapshot&)> change;
        const char* failure;  // "" for none
        const char* reason;
    };
    const Row rows[] = {
        {"nothing", [](sw::Snapshot&) {}, "", ""},
        {"volume file deleted", [](sw::Snapshot& s) { s.volumes.erase("/volume2/cat.jpg"); }, "other-volume",
         "(- /volume2/cat.jpg)"},
        {"volume file changed", [](sw::Snapshot& s) { s.volumes["/volume2/cat.jpg"] = "4:9 100644 1026:100"; },
         "other-volume", "~ /volume2/cat.jpg (content)"},
        {"system file added", [](sw::Snapshot& s) { s.system["/usr/lib"] = "dir 40755 0:0"; }, "system-partition",
         "+ /usr/lib"},
        {"etc mode", [](sw::Snapshot& s) { s.root["/etc/kestinfo.conf"] = "10:2 100666 0:0"; }, "etc",
         "~ /etc/kestinfo.conf (mode 0666, owner 0:0, was mode 0644, owner 0:0)"},
        {"etc.defaults changed", [](sw::Snapshot& s) { s.root["/etc.defaults/VERSION"] = "21:4 100644 0:0"; }, "etc",
         "~ /etc.defaults/VERSION (content)"},
        {"capability set", [](sw::Snapshot& s) { s.root["/etc/kestinfo.conf"] += " xattr:security.capability=20:7"; },
         "etc",
         "~ /etc/kestinfo.conf (mode 0644, owner 0:0, extended attributes security.capability, was mode 0644, owner "
         "0:0)"},
        {"root crontab added", [](sw::Snapshot& s) { s.root["/var/spool/cron/crontabs/root"] = "9:1 100600 0:0"; },
         "running-root", "(+ /var/spool/cron/crontabs/root)"},
        {"what the update writes", [](sw::Snapshot& s) {
             s.root["/tmpRoot"] = "dir 40755 0:0";
             s.root["/var/log/kestupdate.log"] = "99:9 100644 0:0";
             s.root["/.kest.record.kest-new.Ab12Cd"] = "5:5 100644 0:0";
         }, "", ""},
    };
    for (const Row& r : rows) {
        sw::Snapshot have = before;
        r.change(have);
        sw::Trespass t = sw::trespass(before, have);
        if (*r.failure == '\0') {
            EXPECT_FALSE(t) << r.name << ": " << t.reason;
            continue;
        }
        ASSERT_TRUE(t) << r.name;
        EXPECT_STREQ(t.failure, r.failure) << r.name;
        EXPECT_NE(t.reason.find(r.reason), std::string::npos) << r.name << ": " << t.reason;
    }
}

}  // namespace
