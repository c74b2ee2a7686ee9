// The boot stage's copy and read-back of an image, run in the appliance:
// they report progress to the front end's /tmp, which must be the
// appliance's and never the machine's running the tests.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.hpp"
#include "updater/boot/boot.h"

namespace {

using sandbox::Sandbox;

// An image shorter than the length planned for it is a failed write and a
// failed check: the FIS entry would describe bytes that were never written.
TEST(CopyAndVerify, ShortSourceFails)
{
    Sandbox sb;
    sb.write("/work/image", std::string(1000, 'x'));
    sb.write("/work/device", std::string(4096, '\xFF'));
    // 0 when `step` (the copy or its read-back) of `size` bytes succeeds.
    auto run = [&](int (*step)(const char*, const char*, int64_t, size_t), int64_t size) {
        return sb.call([=] { return step("/work/image", "/work/device", size, 256) == 0 ? 0 : 1; }).status;
    };
    EXPECT_EQ(run(UPDTCopyFile, 1000), 0);
    EXPECT_EQ(run(UPDTVerifyFile, 1000), 0);
    EXPECT_EQ(run(UPDTCopyFile, 1001), 1);
    EXPECT_EQ(run(UPDTVerifyFile, 1001), 1);
}

}  // namespace
