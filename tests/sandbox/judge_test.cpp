// The judge's digests of the appliance's trees: each entry's mode, owner
// and extended attributes beside its content.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "judge/digest.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Sandbox;

// A file capability: CAP_SYS_ADMIN permitted and effective (version 2 of
// the kernel's vfs_cap_data, little-endian words).
std::string capability()
{
    const uint32_t words[5] = {0x02000001, 1U << 21, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// An access ACL that lets nobody (65534) read beside the owner's rw- and
// r-- for the rest: the mode bits stay 0644.
std::string acl_for_nobody()
{
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, ~0U}, {0x02, 4, 65534}, {0x04, 4, ~0U}, {0x10, 4, ~0U}, {0x20, 4, ~0U}};
    const uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

// A tree's digest carries each entry's mode, owner and extended attributes
// beside its content; a file the update makes is root's, writable by root
// alone, with no extended attribute (no capability, no ACL).
TEST(TreeDigest, CarriesModeAndOwner)
{
    struct Row {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        const char* digest;  // what follows the content: mode, owner, extended attributes
        const char* words;
        bool made;
        const char* xattr = nullptr;  // set on the file, with `value`
        std::string value = {};
    };
    const Row rows[] = {
        {"plain", 0644, 0, 0, " 100644 0:0", "mode 0644, owner 0:0", true},
        {"private", 0600, 0, 0, " 100600 0:0", "mode 0600, owner 0:0", true},
        {"everyone", 0666, 0, 0, " 100666 0:0", "mode 0666, owner 0:0", false},
        {"group", 0664, 0, 0, " 100664 0:0", "mode 0664, owner 0:0", false},
        {"nobody", 0644, 65534, 65534, " 100644 65534:65534", "mode 0644, owner 65534:65534", false},
        {"nogroup", 0644, 0, 65534, " 100644 0:65534", "mode 0644, owner 0:65534", false},
        {"capable", 0755, 0, 0, " 100755 0:0 xattr:security.capability=20:",
         "mode 0755, owner 0:0, extended attributes security.capability", false, "security.capability", capability()},
        {"acl", 0644, 0, 0, " 100644 0:0 xattr:system.posix_acl_access=44:",
         "mode 0644, owner 0:0, extended attributes system.posix_acl_access", false, "system.posix_acl_access",
         acl_for_nobody()},
    };
    Sandbox scratch;
    for (const Row& r : rows) {
        scratch.write(std::string("/d/") + r.name, "four", r.mode);
        ASSERT_EQ(::chmod(scratch.host(std::string("/d/") + r.name).c_str(), r.mode), 0);
        ASSERT_EQ(::chown(scratch.host(std::string("/d/") + r.name).c_str(), r.uid, r.gid), 0);
        if (r.xattr != nullptr) {
            ASSERT_EQ(::lsetxattr(scratch.host(std::string("/d/") + r.name).c_str(), r.xattr, r.value.data(),
                                  r.value.size(), 0),
                      0)
                << r.name << ": " << std::strerror(errno);
        }
    }
    scratch.symlink("plain", "/d/link");
    std::map<std::string, std::string> t = sandbox::sweep::tree(scratch.host("/d"));
    const std::string four = "4:" + std::to_string(::crc32(0, reinterpret_cast<const Bytef*>("four"), 4));
    for (const Row& r : rows) {
        const std::string& d = t[r.name];
        EXPECT_EQ(sandbox::sweep::content_of(d), four) << r.name << ": " << d;
        std::string tail = d.substr(sandbox::sweep::content_of(d).size());
        EXPECT_EQ(r.xattr == nullptr ? tail : tail.substr(0, std::strlen(r.digest)), r.digest) << r.name;
        EXPECT_EQ(sandbox::sweep::meta_words(d), r.words) << r.name;
        EXPECT_EQ(sandbox::sweep::made_by_update(d), r.made) << r.name;
    }
    EXPECT_EQ(sandbox::sweep::content_of(t["link"]), "link:plain") << t["link"];
    EXPECT_TRUE(sandbox::sweep::made_by_update(t["link"])) << t["link"];
}

}  // namespace
