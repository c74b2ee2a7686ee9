// The MTD primitives against the simulated flash. This binary links the
// simulation itself; inside a sandbox its calls reach the simulated devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <klib/mtd.h>

#include "sandbox/sandbox.hpp"

// The C library's fortified open, which a program built with
// _FORTIFY_SOURCE calls in place of open.
extern "C" int __open_2(const char* path, int flags);

namespace {

class Mtd : public ::testing::Test {
protected:
    void SetUp() override { sb.flash(sandbox::applianceFlash()); }
    // Runs fn inside the sandbox, where its calls reach the simulated flash, and brings its return
    // value back as the status. The tests return 0 for success and a different number for each
    // step that can fail.
    int call(const std::function<int()>& fn)
    {
        sandbox::Result r = sb.call(fn);
        EXPECT_FALSE(r.timedOut);
        return r.status;
    }
    sandbox::Sandbox sb;
};

TEST_F(Mtd, FisDirectoryMeasuredThenRead)
{
    EXPECT_EQ(call([] {
        int bytes = 0;
        // A null buffer of size 0 asks for the size: 6 entries of 256 bytes, so 1536.
        if (KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes) != 6 || bytes != 6 * 256) return 1;
        std::vector<KestFisEntry> entries(6);
        if (KESTMTDGetPartitionInfo("/dev/mtd5", entries.data(), bytes, &bytes) != 6) return 2;
        if (std::string(entries[1].name) != "zImage" || entries[1].size != 1024 * 1024) return 3;
        // One byte too few is refused rather than cut short, and so is a null buffer with a size
        // other than 0 in the next step.
        if (KESTMTDGetPartitionInfo("/dev/mtd5", entries.data(), bytes - 1, &bytes) != -1) return 4;
        if (KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 4, &bytes) != -1) return 5;
        return 0;
    }),
              0);
}

TEST_F(Mtd, ErasedFisDirectoryHasNoEntries)
{
    std::string chip = sb.read("/sim/flash.img");
    // The directory takes up the last 64 KiB of the chip image; filling it with 0xFF is the state
    // after an erase.
    size_t fis = chip.size() - 64 * 1024;
    chip.replace(fis, 64 * 1024, std::string(64 * 1024, '\xFF'));
    sb.write("/sim/flash.img", chip, 0600);
    EXPECT_EQ(call([] {
        // Starts at -1, so the 0 expected below must have been stored by the call.
        int bytes = -1;
        return KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes) == 0 && bytes == 0 ? 0 : 1;
    }),
              0);
}

TEST_F(Mtd, EraseRangeStaysInsideTheDevice)
{
    EXPECT_EQ(call([] {
        // A locked device refuses to erase, as LockedDeviceRefusesErase shows.
        if (KESTMTDUnlock("/dev/mtd1") != 0) return 1;
        int fd = KESTMTDOpenPartition("/dev/mtd1", O_RDWR);
        if (fd < 0) return 2;
        // Keeps a failed step's number instead of returning at once, so the descriptor is still
        // closed.
        int rc = 0;
        if (KESTMTDErasePartitionRange(fd, "/dev/mtd1", 0, 1024 * 1024) != 0) rc = 3;
        // 960 KiB plus 128 KiB ends 64 KiB past the 1 MiB device.
        if (KESTMTDErasePartitionRange(fd, "/dev/mtd1", 960 * 1024, 128 * 1024) != -1) rc = 4;
        // In 32 bits this sum wraps to 0x10000, which would look like an end inside the device.
        if (KESTMTDErasePartitionRange(fd, "/dev/mtd1", 0xFFFF0000u, 0x20000) != -1) rc = 5;
        if (KESTMTDErasePartitionRange(fd, "/dev/mtd1", 0, 0) != -1) rc = 6;
        ::close(fd);
        return rc;
    }),
              0);
    EXPECT_EQ(sb.flashPartition(1), std::string(1024 * 1024, '\xFF'));
    std::string calls = sb.flashCalls();
    // 983040 is 960 * 1024: the refused range must not be started even for the part that lies
    // inside.
    EXPECT_EQ(calls.find("erase 1 983040"), std::string::npos) << "nothing past the end was asked of the flash";
}

TEST_F(Mtd, LockedDeviceRefusesErase)
{
    EXPECT_EQ(call([] {
        if (KESTMTDILock("/dev/mtd2", 1) != 0) return 1;
        if (KESTMTDErasePartition("/dev/mtd2") != -1) return 2;
        if (KESTMTDUnlock("/dev/mtd2") != 0) return 3;
        return KESTMTDErasePartition("/dev/mtd2") == 0 ? 0 : 4;
    }),
              0);
}

TEST_F(Mtd, GeometryAndFisEntryRequests)
{
    EXPECT_EQ(call([] {
        // Grows the partition to 0x110000 bytes, 64 KiB more than 1 MiB; the device information
        // must report the new size.
        if (KESTMTDModifyPartitionSize("/dev/mtd1", 0x30000, 0x110000) != 0) return 1;
        KestMtdInfo info{};
        if (KESTMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info) != 0 || info.size != 0x110000) return 2;
        KestFisUpdate u{};
        // The name picks the entry to change; zImage is the second one, hence entries[1] below.
        std::snprintf(u.name, sizeof u.name, "%s", "zImage");
        u.flash_base = 0x30000;
        u.size = 0x110000;
        u.data_length = 1234;
        if (KESTMTDModifyFISEntry("/dev/mtd5", &u) != 0) return 3;
        std::vector<KestFisEntry> entries(6);
        int bytes = static_cast<int>(entries.size() * sizeof(KestFisEntry));
        // Still 6 entries: the existing one was changed and none was added.
        if (KESTMTDGetPartitionInfo("/dev/mtd5", entries.data(), bytes, &bytes) != 6) return 4;
        return entries[1].flash_base == 0x30000 && entries[1].data_length == 1234 ? 0 : 5;
    }),
              0);
}

// A fortified program reaches the simulated flash with the simulation
// alone loaded: no other library's open stands between.
TEST_F(Mtd, FortifiedOpenReachesTheDeviceAlone)
{
    std::string start = sb.flashPartition(1).substr(0, 64);
    sb.write("/expected", start);
    EXPECT_EQ(call([] {
        int fd = __open_2("/dev/mtd1", O_RDONLY);
        if (fd < 0) return 1;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        int want = ::open("/expected", O_RDONLY);
        char expected[64];
        ssize_t m = want >= 0 ? ::read(want, expected, sizeof expected) : -1;
        return n == 64 && m == 64 && std::memcmp(buf, expected, 64) == 0 ? 0 : 2;
    }),
              0);
}

TEST(MtdNames, NumberComesFromTheDirectoryName)
{
    sandbox::Sandbox sb;
    sandbox::FlashLayout f;
    // Eleven partitions, A to K, so that partK gets number 10 and a lookup reading a single digit
    // would fail.
    for (int i = 0; i < 11; ++i) {
        f.parts.push_back({"part" + std::string(1, static_cast<char>('A' + i)), 64 * 1024, ""});
    }
    sb.flash(f);
    EXPECT_EQ(sb.call([] { return KESTMTDFindPartByName("partK"); }).status, 10);
    // Turned into 0 or 1 inside the call, because an exit status cannot carry -1.
    EXPECT_EQ(sb.call([] { return KESTMTDFindPartByName("nothing") == -1 ? 0 : 1; }).status, 0);
}

}  // namespace
