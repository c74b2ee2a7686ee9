// The moments in an update at which the boot medium cannot boot: a single
// copy of each image means a power cut with no rerun before the next boot
// finds it half written. The run is cut before each of its flash requests
// in turn, and what the boot loader would find is checked right then: the
// boot loader itself, then each image the FIS directory describes, whole,
// old or new. A medium that cannot boot is allowed only inside a window:
// after an erase reached an image and before that image's FIS entry was
// rewritten. KEST_SWEEP=full cuts before every request; otherwise before the
// first and last of each kind of request on each device, and a few between.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/calls_log.hpp"
#include "format/fis.hpp"
#include "format/mtd_table.hpp"
#include "format/state.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace flashfx;

struct Extent {
    uint64_t base = 0;
    uint64_t size = 0;
};

bool overlaps(const Extent& a, const Extent& b)
{
    return a.size > 0 && b.size > 0 && a.base < b.base + b.size && b.base < a.base + a.size;
}

// The images as the boot loader would find them on the whole chip.
struct Images4 {
    std::string redboot, zImage, rd, vendor;
};

enum class Boot { New, Old, Mixed, Broken };

// What the boot loader finds: the boot loader itself whole, the FIS
// directory (at `fisBase`) naming each image, and each image whole.
Boot boots(const std::string& chip, uint64_t fisBase, uint64_t fisSize, const Images4& before, const Images4& after,
           std::string* why)
{
    if (chip.compare(0, before.redboot.size(), before.redboot) != 0 &&
        chip.compare(0, after.redboot.size(), after.redboot) != 0) {
        *why = "RedBoot";
        return Boot::Broken;
    }
    std::string dir = chip.substr(fisBase, fisSize);
    std::map<std::string, std::pair<uint32_t, uint32_t>> entries;
    for (const kestsim::FisEntry& e : kestsim::fis_entries(dir)) {
        entries[e.name] = {e.base, e.length};
    }
    int olds = 0;
    int news = 0;
    const std::pair<const char*, std::pair<const std::string*, const std::string*>> images[] = {
        {"zImage", {&before.zImage, &after.zImage}},
        {"rd.gz", {&before.rd, &after.rd}},
        {"vendor", {&before.vendor, &after.vendor}},
    };
    for (const auto& [name, pair] : images) {
        auto it = entries.find(name);
        if (it == entries.end()) {
            *why = std::string("the FIS entry of ") + name;
            return Boot::Broken;
        }
        auto [base, length] = it->second;
        std::string data = chip.substr(base, length);
        if (data == *pair.first) {
            ++olds;
        } else if (data == *pair.second) {
            ++news;
        } else {
            *why = name;
            return Boot::Broken;
        }
    }
    return olds == 0 ? Boot::New : news == 0 ? Boot::Old : Boot::Mixed;
}

struct Request {
    std::string kind;  // erase, write, geometry, fis
    std::string device;
    long nth = 0;
    std::string line;
};

std::vector<Request> requests(const std::string& calls)
{
    std::vector<Request> out;
    std::map<std::string, long> seen;
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(calls)) {
        if (r.op != "fis" && r.op != "erase" && r.op != "write" && r.op != "geometry") {
            continue;
        }
        long nth = ++seen[r.op + " " + r.device];
        out.push_back({r.op, r.device, nth, r.line});
    }
    return out;
}

std::vector<size_t> chosen(const std::vector<Request>& all, bool full)
{
    std::vector<size_t> out;
    std::map<std::string, std::vector<size_t>> byKind;
    for (size_t i = 0; i < all.size(); ++i) {
        byKind[all[i].kind + " " + all[i].device].push_back(i);
    }
    std::set<size_t> pick;
    for (const auto& [kind, list] : byKind) {
        for (size_t k = 0; k < list.size(); ++k) {
            if (full || k == 0 || k + 1 == list.size() || k % 16 == 8) {
                pick.insert(list[k]);
            }
        }
    }
    return {pick.begin(), pick.end()};
}

struct Window {
    const char* name;
    bool resize;
};

class BootWindow : public ::testing::TestWithParam<Window> {};

TEST_P(BootWindow, ACutCannotBootOnlyWhileAnImageIsBeingReplaced)
{
    const Window& w = GetParam();
    auto tweak = [&w](Appliance&, Patch&, Images& im) {
        if (w.resize) {
            im.zImage = bytes(1100 * KiB, 12);
            im.rd = bytes(600 * KiB, 13);
        }
    };
    sandbox::FlashLayout layout = junior();
    Images4 before{layout.parts[0].image, layout.parts[1].image, layout.parts[2].image, layout.parts[3].image};
    Images4 after;
    std::vector<Extent> oldExtents;  // RedBoot, zImage, rd.gz, vendor as the run found them
    uint64_t fisBase = 0;
    uint64_t fisSize = 0;
    std::vector<Request> all;
    {
        Appl a;
        setup(a, layout, tweak);
        after = {a.images.redboot, a.images.zImage, a.images.rd, a.images.vendor};
        std::map<int, Extent> devices;
        for (const kestsim::MtdPartition& p : kestsim::parse_mtd_table(a.sb.read(kestsim::state::kTable))) {
            devices[p.number] = {p.offset, p.size};
        }
        for (int d = 0; d < 4; ++d) {
            oldExtents.push_back(devices[d]);
        }
        fisBase = devices[5].base;
        fisSize = devices[5].size;
        a.sb.cutRecord();
        Result clean = a.sb.run({a.updater});
        a.sb.cutOff();
        ASSERT_EQ(clean.status, 0) << clean.syslogText();
        all = requests(a.sb.flashCalls());
    }
    const char* mode = std::getenv("KEST_SWEEP");
    std::vector<size_t> cuts = chosen(all, mode != nullptr && std::string(mode) == "full");
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor"};
    int broken = 0;
    int mixed = 0;
    for (size_t i : cuts) {
        const Request& r = all[i];
        Appl a;
        setup(a, layout, tweak);
        a.sb.flashFault("kill-" + r.kind, r.device, static_cast<int>(r.nth));
        Result killed = a.sb.run({a.updater});
        ASSERT_EQ(killed.status, -9) << "not cut before " << r.line;
        std::string why;
        Boot b = boots(a.sb.read("/sim/flash.img"), fisBase, fisSize, before, after, &why);
        if (b == Boot::Mixed) {
            ++mixed;
        }
        if (b != Boot::Broken) {
            continue;
        }
        ++broken;
        // Inside a window: an image an erase reached (where the image lay
        // before, or on the device it is written through) whose FIS entry
        // was not yet rewritten.
        std::map<int, Extent> devices;
        for (int d = 0; d < 6; ++d) {
            devices[d] = d < 4 ? oldExtents[static_cast<size_t>(d)] : Extent{};
        }
        std::set<std::string> reached;
        std::set<std::string> rewritten;
        for (size_t k = 0; k < i; ++k) {
            std::istringstream words(all[k].line);
            std::string kind;
            std::string device;
            words >> kind >> device;
            if (kind == "geometry") {
                unsigned long long off = 0;
                unsigned long long size = 0;
                words >> off >> size;
                devices[std::stoi(device)] = {off, size};
            } else if (kind == "erase") {
                unsigned long long start = 0;
                unsigned long long length = 0;
                words >> start >> length;
                Extent erased{devices[std::stoi(device)].base + start, length};
                for (int d = 0; d < 4; ++d) {
                    if (overlaps(erased, oldExtents[static_cast<size_t>(d)])) {
                        reached.insert(names[d]);
                    }
                }
            } else if (kind == "fis") {
                rewritten.insert(device == "*" ? all[k].line.substr(4) : device);
            }
        }
        bool inWindow = false;
        for (const std::string& name : reached) {
            inWindow = inWindow || rewritten.count(name) == 0;
        }
        EXPECT_TRUE(inWindow) << "cannot boot (" << why << ") outside any window, before " << r.line;
    }
    std::cout << "[ boot window ] " << w.name << ": " << all.size() << " flash requests, " << cuts.size()
              << " cut: " << broken << " cannot boot, " << mixed << " boot old and new images together\n";
}

// The check itself: a medium of before boots; each planted fault is seen.
TEST(BootWindowJudge, ReportsPlantedFaults)
{
    Appl a;
    setup(a, junior());
    sandbox::FlashLayout layout = junior();
    Images4 before{layout.parts[0].image, layout.parts[1].image, layout.parts[2].image, layout.parts[3].image};
    Images4 after{a.images.redboot, a.images.zImage, a.images.rd, a.images.vendor};
    std::string chip = a.sb.read("/sim/flash.img");
    const uint64_t fisBase = 0x260000;
    const uint64_t fisSize = 0x10000;
    std::string why;
    ASSERT_EQ(boots(chip, fisBase, fisSize, before, after, &why), Boot::Old);
    std::string zImageFlipped = chip;
    zImageFlipped[0x40000 + 10] = static_cast<char>(zImageFlipped[0x40000 + 10] ^ 1);
    EXPECT_EQ(boots(zImageFlipped, fisBase, fisSize, before, after, &why), Boot::Broken);
    EXPECT_EQ(why, "zImage");
    std::string torn = chip;
    torn.replace(fisBase, fisSize, std::string(fisSize, '\xFF'));
    EXPECT_EQ(boots(torn, fisBase, fisSize, before, after, &why), Boot::Broken);
    std::string bootLoader = chip;
    bootLoader.replace(0, 0x10000, std::string(0x10000, '\xFF'));
    EXPECT_EQ(boots(bootLoader, fisBase, fisSize, before, after, &why), Boot::Broken);
    EXPECT_EQ(why, "RedBoot");
}

INSTANTIATE_TEST_SUITE_P(Flash, BootWindow,
                         ::testing::Values(Window{"Mtd", false}, Window{"MtdResize", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
