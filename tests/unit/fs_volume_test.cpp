// Mounted file systems and the volume list, against a fake mount table and
// real tmpfs mounts inside a sandbox; directory creation; volume paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <klib/error.h>
#include <klib/fs.h>
#include <klib/volume.h>

#include "fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using testing_util::TempDir;

// Checks how the library combines a mount table, a volume table and real file systems. The Mounts
// fixture prepares three tmpfs mounts and a fake mount table, and call runs a lambda in the
// sandbox. Each lambda returns 0 on success or a number that tells which check failed. The path
// tests work on strings alone, while the directory test changes a real temporary directory and
// expects to run as root.
class Mounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sizes differ, 1 MiB for /volume1 and 2 MiB for /volume2, so a total taken from the
        // wrong one of these two is noticed.
        sb.tmpfs("/volume1", 1 << 20);
        sb.tmpfs("/volume2", 2 << 20);
        sb.tmpfs("/volumeUSB1/usbshare", 1 << 20);
        // The path /volume1 is listed three times, as aufs, ext4 and btrfs, so the tests can tell
        // which entry a lookup picks and whether an enumeration repeats a path.
        sb.procMounts("none /volume1 aufs rw 0 0\n"
                      "/dev/vg1/lv1 /volume1 ext4 rw,relatime 0 0\n"
                      "/dev/vg1/lv2 /volume2 tmpfs ro,relatime 0 0\n"
                      "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n"
                      "/dev/vg1/lv1 /volume1 btrfs rw 0 0\n");
    }
    // A timeout is recorded as a failure of its own, then the status is handed back for the caller
    // to compare with 0.
    int call(const std::function<int()>& fn)
    {
        sandbox::Result r = sb.call(fn);
        EXPECT_FALSE(r.timedOut);
        return r.status;
    }
    sandbox::Sandbox sb;
};

TEST_F(Mounts, InfoOfMountedPaths)
{
    EXPECT_EQ(call([] {
        FS_INFO* info = nullptr;
        if (FSInfoGet("/volume1", &info) != 1) return 1;
        // aufs is skipped; the first other entry describes the path.
        if (std::strcmp(info->device, "/dev/vg1/lv1") != 0 || info->type != KLIB_FS_EXT4) return 2;
        // The size comes from the mounted tmpfs, 1 << 20 = 1048576 bytes, although the expected
        // device and type are those of the table's ext4 line.
        if (info->state != KLIB_FS_STATE_RW || info->total != (1 << 20)) return 3;
        FSInfoFree(info);
        if (FSInfoGet("/volume2", &info) != 1 || info->state != KLIB_FS_STATE_RO) return 4;
        if (info->type != KLIB_FS_EXT3) return 5;  // tmpfs magic
        FSInfoFree(info);
        // The pointer still holds the address freed just above, so finding null here proves that a
        // failed lookup clears it.
        if (FSInfoGet("/volume3", &info) != 0 || info != nullptr) return 6;
        return 0;
    }),
              0);
}

TEST_F(Mounts, PathEnumerationFilters)
{
    EXPECT_EQ(call([] {
        KLIBCSzList* list = KLIBCSzListAlloc(0);
        FS_PATH_FILTER filter{"/volume", 1};
        if (KLIBCFSPathEnum(&filter, &list) != 0) return 1;
        auto v = testing_util::items(list);
        KLIBCSzListFree(list);
        // The result keeps the order of the mount table. The aufs line and /volume2 are left out,
        // and /volume1 appears twice because its ext4 and btrfs lines both pass; duplicates are
        // not merged.
        return v == std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare", "/volume1"} ? 0 : 2;
    }),
              0);
    EXPECT_EQ(call([] {
        // The free space of a tmpfs cannot exceed its size, hence the upper bound of 2 MiB. Zero
        // is what the call gives for a path that does not exist, as the last check shows.
        uint64_t avail = KLIBCFSGetFSAvailSize("/volume2");
        return avail > 0 && avail <= (2 << 20) ? 0 : 1;
    }),
              0);
    EXPECT_EQ(call([] { return KLIBCFSGetFSAvailSize("/nonexistent") == 0 ? 0 : 1; }), 0);
}

TEST_F(Mounts, VolumeListFromTable)
{
    // An accepted line has six fields. The third line has five, and the /volume9 line has an
    // unknown location word; neither may show up in the lists below.
    sb.write("/run/keststorage/volumetab",
             "/dev/vg1/lv2 /volume2 normal none loc-internal cnr-internal\n"
             "/dev/vg1/lv1 /volume1 crashed building loc-internal cnr-cross\n"
             "bad line with five fields\n"
             "/dev/vg1/lv9 /volume9 normal none loc-moon cnr-internal\n"
             "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb other\n");
    EXPECT_EQ(call([] {
        VOLUME_INFO* list = KLIBCVolumeMountVolInfoEnum(false, 0);
        if (KLIBCLastErrorCode() != KLIB_ERR_NONE) return 1;
        VOLUME_INFO* v1 = list;
        // Flags of 0 leave out the usb line. Of the two internal ones /volume1 stands later in the
        // file, so it comes first in the list and /volume2 follows it.
        if (v1 == nullptr || v1->number != 1 || v1->next == nullptr) return 2;
        VOLUME_INFO* v2 = v1->next;
        if (v2->number != 2 || v2->next != nullptr) return 3;
        // The mount table says rw for this volume, so the zero must come from the word crashed in
        // the volume table. For /volume2 it is the other way round: its state is normal, but it is
        // mounted ro.
        if (v1->writable != 0 || v1->mounted != 1 || v1->container != KLIB_VOL_CNR_CROSS) return 4;  // crashed
        if (v2->writable != 0 || v2->total != (2 << 20)) return 5;                                     // read-only
        KLIBCVolumeInfoListFree(list);

        // The location bits choose which volumes are listed: two internal ones and one on usb make
        // the three counted below.
        VOLUME_INFO* all = KLIBCVolumeMountVolAllEnum(false, KLIB_VOL_LOC_USB | KLIB_VOL_LOC_INTERNAL, 0);
        int n = 0;
        bool usb = false;
        for (VOLUME_INFO* v = all; v != nullptr; v = v->next, ++n) {
            usb = usb || (v->kind == KLIB_VOL_KIND_USB && v->container == KLIB_VOL_CNR_OTHER);
        }
        KLIBCVolumeInfoListFree(all);
        if (n != 3 || !usb) return 6;

        VOLUME_INFO* single = KLIBCVolumeMountVolInfoEnum(true, 0);
        // The table list is in reverse file order: the last accepted line wins.
        int number = single != nullptr ? single->number : -1;
        KLIBCVolumeInfoListFree(single);
        return number == 1 ? 0 : 7;
    }),
              0);
}

TEST_F(Mounts, HiddenVolumesNeedTheFlag)
{
    sb.write("/run/keststorage/volumetab", "/dev/vg1/lv1 /volume1 normal none loc-internal cnr-internal\n");
    // The attribute is stored with its terminating NUL.
    ASSERT_EQ(::setxattr(sb.host("/volume1").c_str(), "user.kest.vol.attr", "2", 2, 0), 0);
    EXPECT_EQ(call([] {
        // The attribute hides the only volume in the table, so the plain call yields a null list
        // and the flag brings the volume back. The free function is therefore called with null
        // when the test passes.
        VOLUME_INFO* hidden = KLIBCVolumeMountVolInfoEnum(false, 0);
        VOLUME_INFO* shown = KLIBCVolumeMountVolInfoEnum(false, KLIB_VOL_WITH_HIDDEN);
        int rc = hidden == nullptr && shown != nullptr ? 0 : 1;
        KLIBCVolumeInfoListFree(hidden);
        KLIBCVolumeInfoListFree(shown);
        return rc;
    }),
              0);
}

TEST_F(Mounts, NoTableIsAnEmptyList)
{
    EXPECT_EQ(call([] {
        // The address is a marker that is compared and not dereferenced. A missing table counts as
        // success and leaves the caller's pointer as it was, so a caller has to set it to null
        // beforehand to recognise an empty list.
        VOLUME_TABLE_ENTRY* list = reinterpret_cast<VOLUME_TABLE_ENTRY*>(0x1);
        if (KLIBCVolumeTableEnum(&list, nullptr) != 0) return 1;
        return list == reinterpret_cast<VOLUME_TABLE_ENTRY*>(0x1) ? 0 : 2;
    }),
              0);
}

// One row for the path parser; number and kind are compared only when parsed is 1.
struct ParseCase {
    const char* path;
    int parsed;
    int number;
    int kind;
};

// gtest finds this overload through the argument's namespace and prints the path instead of the
// raw bytes of the struct.
[[maybe_unused]] void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.path;
}

class VolumePath : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VolumePath, Parses)
{
    const ParseCase& c = GetParam();
    VOLUME_PATH out{};
    EXPECT_EQ(KLIBCVolumePathParse(c.path, &out), c.parsed);
    if (c.parsed == 1) {
        EXPECT_EQ(out.number, c.number);
        EXPECT_EQ(out.kind, c.kind);
    }
}

// The digits must run up to a slash or the end: /volume12/share gives 12, but /volume1a is
// refused. A name without digits is still accepted and gives 0, as /volumeSATA/satashare does.
INSTANTIATE_TEST_SUITE_P(Table, VolumePath,
                         ::testing::Values(ParseCase{"/volume1", 1, 1, 1}, ParseCase{"/volume12/share", 1, 12, 1},
                                           ParseCase{"/volumeX12/a", 1, 12, 2}, ParseCase{"/volume1a", 0, 0, 0},
                                           ParseCase{"/volumeUSB3/usbshare", 1, 3, 4},
                                           ParseCase{"/volumeSATA/satashare", 1, 0, 8},
                                           ParseCase{"/volumeGluster2", 1, 2, 64}, ParseCase{"/mnt/x", 0, 0, 0}));

TEST(VolumeRoot, Patterns)
{
    struct Case {
        const char* path;
        const char* root;
        int kind;
    };
    // For kinds 1 and 2 the root is the first component, so /volume3/share gives /volume3. For
    // kinds 4 and 8 it also takes in the share directory, so /volumeUSB1/usbshare1-2/dir loses
    // only its last component.
    const Case cases[] = {
        {"/volumeUSB1/usbshare1-2/dir", "/volumeUSB1/usbshare1-2", 4},
        {"/volume3/share", "/volume3", 1},
        {"/volume3", "/volume3", 1},
        {"/volume2.snap_5/x", "/volume2.snap_5", 1},
        {"/volumeUSB1/usbshareA/x", "/volumeUSB1/usbshareA", 4},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", 8},
        {"/volumeSATA/satashare2-3/x", "/volumeSATA/satashare2-3", 8},
        {"/volumeSATA/satashare", "/volumeSATA/satashare", 8},
        {"/volumeX4/x", "/volumeX4", 2},
    };
    for (const Case& c : cases) {
        VOLUME_ROOT out{};
        ASSERT_EQ(KLIBCVolumeRootGet(c.path, &out), 0) << c.path;
        EXPECT_STREQ(out.root, c.root) << c.path;
        EXPECT_EQ(out.kind, c.kind) << c.path;
    }
    VOLUME_ROOT out{};
    EXPECT_EQ(KLIBCVolumeRootGet("/mnt/x", &out), -1);
    // The second component has to be a share name for this kind of path; the volume name alone is
    // not enough.
    EXPECT_EQ(KLIBCVolumeRootGet("/volumeUSB1/other/x", &out), -1);
}

TEST(MkdirP, CreatesReplacesAndRefuses)
{
    TempDir t;
    const char* end = nullptr;
    std::string deep = t.path("a/b/c");
    EXPECT_EQ(KESTFSMkdirP(deep.c_str(), &end, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0750), 0);
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750U) << "the mode is applied without the umask";
    // On success the end pointer stands just past the last character of the caller's own string.
    EXPECT_EQ(end, deep.c_str() + deep.size());

    // An existing directory is left as it is.
    ASSERT_EQ(::chmod(deep.c_str(), 0700), 0);
    // The call succeeds but applies neither the owner 12:34 nor the mode 0755, since the directory
    // was already there.
    EXPECT_EQ(KESTFSMkdirP(deep.c_str(), nullptr, false, 12, 34, 0755), 0);
    ::stat(deep.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(st.st_uid, 0U);

    t.write("file", "x");
    std::string through = t.path("file/sub");
    EXPECT_EQ(KESTFSMkdirP(through.c_str(), &end, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_NOT_DIR);
    // On failure the end pointer stands at the component that stopped the walk, here the regular
    // file in the middle of the path.
    EXPECT_STREQ(end, "file/sub");
    // A file as the last component is reported as existing, whereas one in the middle is reported
    // as not a directory.
    EXPECT_EQ(KESTFSMkdirP(t.path("file").c_str(), nullptr, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1),
              -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_EXISTS);
    // With the third argument true the file is replaced by a directory, and that directory gets
    // the requested owner too, not just the last one in the path.
    EXPECT_EQ(KESTFSMkdirP(through.c_str(), nullptr, true, 12, 34, 0755), 0);
    ::stat(t.path("file").c_str(), &st);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 12U);
    EXPECT_EQ(KESTFSMkdirP("/", nullptr, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), -1);
    EXPECT_EQ(KESTFSMkdirP("", nullptr, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

}  // namespace
