// The simulated MTD appliance the boot stage scenarios share: the flash
// layout, a patch with new boot images, and readers of what the flash holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/fis.hpp"
#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"

namespace flashfx {

namespace fs = std::filesystem;

using sandbox::Appliance;
using sandbox::FlashLayout;
using sandbox::Patch;
using sandbox::Result;
using sandbox::Sandbox;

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
    std::string patchDir = kPatchDir;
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
    a.updater = patch.build(a.sb, a.patchDir);
    a.before = a.sb.flashState();
}

// The images of a newer patch.
inline Images newer_images()
{
    Images im;
    im.zImage = bytes(700 * KiB, 42);
    im.rd = bytes(800 * KiB, 43);
    im.vendor = bytes(2 * KiB, 44);
    return im;
}

// Builds a patch with `images` into `dir`; the updater's path.
inline std::string build_patch(Sandbox& sb, const std::string& dir, const Images& images, int build)
{
    Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * KiB;
    patch.version.build = build;
    patch.files = {{"RedBoot.msys", images.redboot}, {"zImage", images.zImage}, {"rd.bin", images.rd},
                   {"vendor", images.vendor}};
    return patch.build(sb, dir);
}

// The FIS directory entry `name` as stored in the simulated flash.
struct Fis {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
};

inline Fis fis_entry(const Sandbox& sb, const std::string& name)
{
    std::vector<kestsim::FisEntry> entries = kestsim::fis_entries(sb.flashPartition(5));
    const kestsim::FisEntry* e = kestsim::fis_entry(entries, name);
    return e != nullptr ? Fis{e->base, e->size, e->length} : Fis{};
}

inline bool starts_with_image(const std::string& partition, const std::string& image)
{
    if (partition.compare(0, image.size(), image) != 0) {
        return false;
    }
    return partition.find_first_not_of('\xFF', image.size()) == std::string::npos;
}

// Every file below `path` (appliance path), by relative name: its size
// and digest; directories as "<dir>", links with their target.
inline std::map<std::string, std::string> tree(const Sandbox& sb, const std::string& path)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    std::string root = sb.host(path);
    if (!fs::exists(root, ec)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        std::string rel = fs::relative(e.path(), root, ec).string();
        if (e.is_symlink(ec)) {
            out[rel] = "<link " + fs::read_symlink(e.path(), ec).string() + ">";
        } else if (e.is_directory(ec)) {
            out[rel] = "<dir>";
        } else {
            // Size and digest: a difference is reported without the bytes.
            std::ifstream in(e.path(), std::ios::binary);
            std::string bytes(std::istreambuf_iterator<char>(in), {});
            uint64_t h = 14695981039346656037ULL;
            for (unsigned char ch : bytes) {
                h = (h ^ ch) * 1099511628211ULL;
            }
            char text[48];
            std::snprintf(text, sizeof text, "%zu bytes %016llx", bytes.size(), static_cast<unsigned long long>(h));
            out[rel] = text;
        }
    }
    return out;
}

// The upgrade volume without the patch directories.
inline std::map<std::string, std::string> volume(const Sandbox& sb)
{
    auto t = tree(sb, "/volume1");
    for (auto it = t.begin(); it != t.end();) {
        it = it->first.rfind("upd@te", 0) == 0 ? t.erase(it) : std::next(it);
    }
    return t;
}

inline std::map<std::string, std::string> device_tree(Sandbox& sb, const std::string& device, const std::string& sub)
{
    sb.mountDevice(device, "/mnt");
    auto t = tree(sb, "/mnt" + sub);
    sb.unmount("/mnt");
    return t;
}

// The eMMC boot partition of an eMMC model, and the patch's list line for
// the rd.gz it keeps.
inline void emmc(Appliance& a, Patch&, Images&)
{
    a.emmcBoot = true;
}

inline void add_boot_partition(Appl& a)
{
    a.sb.write("/.boot-content/zImage", bytes(300 * KiB, 21));
    a.sb.write("/.boot-content/rd.gz", bytes(400 * KiB, 22));
    a.sb.write("/.boot-content/vendor", bytes(1 * KiB, 23));
    a.sb.checksumList("/.boot-content", {"zImage", "rd.gz", "vendor"});
    a.sb.blockDevice("/dev/sda4", 8 << 20, a.sb.host("/.boot-content"));
}

inline void list_kept_rd(Sandbox& sb, const std::string& dir)
{
    std::string list = sb.read(dir + "/checksum.kest");
    sb.write(dir + "/checksum.kest", list + sandbox::checksumLine(sb.host("/.boot-content/rd.gz"), "rd.gz"));
}

// The next run's update of rd.gz fails, each of its three attempts; the
// rollback's writes go through.
inline void fail_rd(Sandbox& sb)
{
    sb.clearFlashFaults();
    sb.flashFault("write", "2", "1-3");
}

// The run cut in the middle of rd.gz's write: the flash half new.
inline Result cut_at_rd(Appl& a, const std::vector<std::string>& argv)
{
    a.sb.flashFault("kill-write", "2", "30");
    Result r = a.sb.run(argv);
    a.sb.clearFlashFaults();
    return r;
}

// An eMMC model: the boot files on /dev/sda4 (a real ext4 here), then the
// MTD flash. `patchList` may change the patch after it is built.
struct Emmc {
    Appl a;
    explicit Emmc(const std::function<void(Sandbox&, const std::string&)>& patchList = {})
    {
        Sandbox& sb = a.sb;
        add_boot_partition(a);
        setup(a, junior(), emmc);
        list_kept_rd(sb, kPatchDir);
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
