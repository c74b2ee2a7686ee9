// The rehearsal's page in a real browser (Debian's chromium, headless): a
// page written by a rehearsal of a patch with a planted fault draws a mark
// for every case, the planted fault's mark FAILED, and the case opened from
// the address (#case=N) gives its reason; nothing of it points outside the
// file; at a desktop's and at a phone's width it shows something.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/rehearse_fixture.hpp"

#ifndef KEST_CHECK_PAGE
#error "KEST_CHECK_PAGE must name tests/sandbox/check_page.py"
#endif

namespace {

using namespace rehearsefx;

// Debian's chromium, or the one KEST_CHROMIUM names.
std::string chromium()
{
    const char* named = std::getenv("KEST_CHROMIUM");
    return named != nullptr ? named : "chromium";
}

// Chromium headless, with what makes it start here: no network to look for,
// and, as root only, no sandbox of its own (it refuses to start without).
Tool browse(const std::string& profile, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--headless",
                                    "--disable-gpu",
                                    "--disable-quic",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile};
    if (::geteuid() == 0) {
        all.push_back("--no-sandbox");
    }
    all.insert(all.end(), args.begin(), args.end());
    return run_program(chromium(), all);
}

TEST(RehearsalPage, EveryCaseIsDrawnAndOneOpensFromTheAddress)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    SecondCutPlant plant = second_cut_plant(scratch);
    const Listed& second = plant.second;
    ASSERT_GT(second.index, 0) << plant.listing;
    std::vector<std::string> shard = plant.args;
    shard.insert(shard.end(), {"--shard", second.shard, "--json", scratch.host("/report.json"), "--html",
                               scratch.host("/page.html")});
    Tool t = run_tool(shard);
    ASSERT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));

    std::string page = "file://" + scratch.host("/page.html");
    std::string profile = scratch.host("/chromium");
    Tool dom = browse(profile, {"--dump-dom", page + "#case=" + std::to_string(second.index)});
    ASSERT_EQ(dom.status, 0) << "is chromium installed (scripts/setup.sh)? " << dom.err;
    scratch.write("/dom.html", dom.out);
    for (const auto& [name, size] : {std::pair{"desktop", "1400,900"}, std::pair{"phone", "390,844"}}) {
        Tool shot = browse(profile, {"--window-size=" + std::string(size),
                                     "--screenshot=" + scratch.host(std::string("/") + name + ".png"), page});
        ASSERT_EQ(shot.status, 0) << shot.err;
    }
    Tool check = run_program("/usr/bin/python3",
                             {KEST_CHECK_PAGE, scratch.host("/dom.html"), std::to_string(r.cases.size()),
                              std::to_string(second.index), "mtd1 (zImage) differs from the patch's image",
                              scratch.host("/desktop.png"), scratch.host("/phone.png")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
