// The simulated MTD appliance the boot stage scenarios share: the flash
// layout, a patch with new boot images, and readers of what the flash holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "sandbox/sandbox.hpp"

namespace flashfx {

using sandbox::Appliance;
using sandbox::FlashLayout;
using sandbox::Patch;
using sandbox::Result;
using sandbox::Sandbox;

inline constexpr const char* kPatchDir = "/volume1/upd@te";
inline constexpr uint32_t KiB = 1024;

using sandbox::bytes;

inline FlashLayout junior(uint32_t eraseSize = 64 * KiB)
{
    return sandbox::applianceFlash(eraseSize);
}

struct Images {
    std::string redboot = bytes(120 * KiB, 11);
    std::string zImage = bytes(800 * KiB, 12);
    std::string rd = bytes(900 * KiB, 13);
    std::string vendor = bytes(2 * KiB, 14);
};

struct Appl {
    Sandbox sb;
    std::string updater;
    Images images;
    std::string before;
};

// An appliance with the flash, and a patch that carries new boot images.
inline void setup(Appl& a, const FlashLayout& layout, const std::function<void(Appliance&, Patch&, Images&)>& tweak = {})
{
    Appliance appliance;
    Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * KiB;
    if (tweak) {
        tweak(appliance, patch, a.images);
    }
    appliance.apply(a.sb);
    a.sb.flash(layout);
    patch.files = {{"RedBoot.msys", a.images.redboot},
                   {"zImage", a.images.zImage},
                   {"rd.bin", a.images.rd},
                   {"vendor", a.images.vendor}};
    a.updater = patch.build(a.sb, kPatchDir);
    a.before = a.sb.flashState();
}

// The FIS directory entry `name` as stored in the simulated flash.
struct Fis {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
};

inline Fis fis_entry(const Sandbox& sb, const std::string& name)
{
    std::string dir = sb.flashPartition(5);
    for (size_t at = 0; at + 256 <= dir.size() && static_cast<unsigned char>(dir[at]) != 0xFF; at += 256) {
        if (std::strncmp(dir.data() + at, name.c_str(), 16) == 0) {
            Fis f;
            std::memcpy(&f.base, dir.data() + at + 16, 4);
            std::memcpy(&f.size, dir.data() + at + 24, 4);
            std::memcpy(&f.length, dir.data() + at + 32, 4);
            return f;
        }
    }
    return {};
}

inline bool starts_with_image(const std::string& partition, const std::string& image)
{
    if (partition.compare(0, image.size(), image) != 0) {
        return false;
    }
    return partition.find_first_not_of('\xFF', image.size()) == std::string::npos;
}

// An eMMC model: the boot files on /dev/sda4 (a real ext4 here), then the
// MTD flash. `patchList` may change the patch after it is built.
struct Emmc {
    Appl a;
    explicit Emmc(const std::function<void(Sandbox&, const std::string&)>& patchList = {})
    {
        Sandbox& sb = a.sb;
        sb.write("/.boot-content/zImage", bytes(300 * KiB, 21));
        sb.write("/.boot-content/rd.gz", bytes(400 * KiB, 22));
        sb.write("/.boot-content/vendor", bytes(1 * KiB, 23));
        sb.write("/.boot-content/checksum.kest", "");
        sb.checksumList("/.boot-content", {"zImage", "rd.gz", "vendor"});
        sb.blockDevice("/dev/sda4", 8 << 20, sb.host("/.boot-content"));
        setup(a, junior(), [](Appliance& ap, Patch&, Images&) { ap.emmcBoot = true; });
        // The patch's list carries the lines the boot partition is checked against.
        std::string list = sb.read(std::string(kPatchDir) + "/checksum.kest");
        list += sandbox::checksumLine(sb.host("/.boot-content/rd.gz"), "rd.gz");
        sb.write(std::string(kPatchDir) + "/checksum.kest", list);
        if (patchList) {
            patchList(sb, kPatchDir);
        }
        a.before = sb.flashState();
    }
    std::string boot(const std::string& name)
    {
        a.sb.mountDevice("/dev/sda4", "/mnt");
        std::string content = a.sb.read("/mnt/" + name);
        a.sb.unmount("/mnt");
        return content;
    }
};

}  // namespace flashfx
