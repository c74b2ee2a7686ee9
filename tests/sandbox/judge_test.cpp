// The judge's digests of the appliance's trees: each entry's mode and owner
// beside its content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>

#include "judge/digest.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Sandbox;

// A tree's digest carries each entry's mode and owner beside its content;
// a file the update makes is root's and writable by root alone.
TEST(TreeDigest, CarriesModeAndOwner)
{
    struct Row {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        const char* digest;  // its end: mode and owner
        const char* words;
        bool made;
    };
    const Row rows[] = {
        {"plain", 0644, 0, 0, " 100644 0:0", "mode 0644, owner 0:0", true},
        {"private", 0600, 0, 0, " 100600 0:0", "mode 0600, owner 0:0", true},
        {"everyone", 0666, 0, 0, " 100666 0:0", "mode 0666, owner 0:0", false},
        {"group", 0664, 0, 0, " 100664 0:0", "mode 0664, owner 0:0", false},
        {"nobody", 0644, 65534, 65534, " 100644 65534:65534", "mode 0644, owner 65534:65534", false},
        {"nogroup", 0644, 0, 65534, " 100644 0:65534", "mode 0644, owner 0:65534", false},
    };
    Sandbox scratch;
    for (const Row& r : rows) {
        scratch.write(std::string("/d/") + r.name, "four", r.mode);
        ASSERT_EQ(::chmod(scratch.host(std::string("/d/") + r.name).c_str(), r.mode), 0);
        ASSERT_EQ(::chown(scratch.host(std::string("/d/") + r.name).c_str(), r.uid, r.gid), 0);
    }
    scratch.symlink("plain", "/d/link");
    std::map<std::string, std::string> t = sandbox::sweep::tree(scratch.host("/d"));
    const std::string four = "4:" + std::to_string(::crc32(0, reinterpret_cast<const Bytef*>("four"), 4));
    for (const Row& r : rows) {
        const std::string& d = t[r.name];
        EXPECT_EQ(sandbox::sweep::content_of(d), four) << r.name << ": " << d;
        EXPECT_EQ(d.substr(d.size() - std::strlen(r.digest)), r.digest) << r.name;
        EXPECT_EQ(sandbox::sweep::meta_words(d), r.words) << r.name;
        EXPECT_EQ(sandbox::sweep::made_by_update(d), r.made) << r.name;
    }
    EXPECT_EQ(sandbox::sweep::content_of(t["link"]), "link:plain") << t["link"];
    EXPECT_TRUE(sandbox::sweep::made_by_update(t["link"])) << t["link"];
}

}  // namespace
