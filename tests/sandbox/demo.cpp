// Runs the updater on a simulated appliance and shows what the upgrade
// front end would see: progress as it changes, the message file, the update
// log, the system log lines, and the exit status.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

void show(const std::string& title, const std::vector<std::string>& argv, sandbox::Sandbox& sb)
{
    std::cout << "\n=== " << title << "\n$";
    for (const std::string& a : argv) {
        std::cout << ' ' << a;
    }
    std::cout << '\n';
    // The front end clears its status files before it starts a run.
    sb.remove("/tmp/update.progress");
    sb.remove("/tmp/update.message");
    sandbox::RunOptions opts;
    opts.onProgress = [](const std::string& p) { std::cout << "  progress: [" << p << "]\n"; };
    sandbox::Result r = sb.run(argv, opts);
    if (!r.out.empty()) {
        std::cout << r.out;
    }
    std::cout << "  exit status: " << r.status << "\n";
    std::cout << "  /tmp/update.progress: [" << r.progress << "]\n";
    std::cout << "  /tmp/update.message: " << (r.message.empty() ? "(none)\n" : r.message);
    std::cout << "  system log:\n";
    for (const auto& l : r.syslog) {
        std::cout << "    " << l.text << '\n';
    }
}

}  // namespace

int main()
{
    sandbox::enter_private_namespace();
    sandbox::Sandbox sb;
    sandbox::Appliance appliance;
    appliance.apply(sb);
    sandbox::PatchVersion patch;
    patch.write(sb, kPatchDir);
    std::string updater = sb.installUpdater(kPatchDir);
    std::cout << "Simulated appliance at " << sb.root() << ": KOS " << appliance.productVersion << "-"
              << appliance.build << ", patch " << patch.productVersion << "-" << patch.build << " in " << kPatchDir
              << "\n";

    show("Help", {updater, "-h"}, sb);
    show("An invalid option", {updater, "-f", "x"}, sb);

    appliance.build = 7300;
    appliance.apply(sb);
    show("Upgrade refused: the installed build is too old for this release", {updater}, sb);

    appliance.build = 7400;
    appliance.apply(sb);
    sb.write(std::string(kPatchDir) + "/noflashupdate", "");
    show("Upgrade run (patch without boot images)", {updater}, sb);

    std::cout << "\n/var/log/kestupdate.log:\n" << sb.read("/var/log/kestupdate.log");
    return 0;
}
