// Runs the updater on a simulated appliance and shows what the upgrade
// front end would see: progress as it changes, the message file, the system
// log lines, the exit status; then checks what the run left behind. Last, it
// rehearses the same patch with kest-rehearse: clean, with each flash
// request failing, and cut at each kind of file-system change and flash
// request. Given a directory, the rehearsal writes its JSON report and its
// page there (report.json, page.html).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <klib/cksum.h>

#include "sandbox/sandbox.hpp"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

sandbox::Result show(const std::string& title, const std::vector<std::string>& argv, sandbox::Sandbox& sb)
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
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string reports = argc > 1 ? argv[1] : "";
    sandbox::enter_private_namespace();
    sandbox::Sandbox sb;
    sandbox::Appliance appliance;
    appliance.build = 7300;
    appliance.apply(sb);
    sb.flash(sandbox::applianceFlash());
    sandbox::Patch patch;
    patch.rootBytes = 4 << 20;
    patch.noFlash = false;
    patch.listPayload = true;
    patch.files = sandbox::boot_images();
    // The same patch as a release would hand it over, for the rehearsal: a
    // directory apart (the run below moves payload out of its copy).
    sandbox::Sandbox scratch;
    sandbox::Patch release = patch;
    release.build(scratch, "/patch");
    std::string updater = patch.build(sb, kPatchDir);
    std::cout << "Simulated appliance at " << sb.root() << ": KOS " << appliance.productVersion << "-"
              << appliance.build << ", system partition /dev/md0 (ext4, 64 MiB), /volume1 (64 MiB),\n"
              << "  MTD flash (simulated): RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS directory\n"
              << "Patch " << patch.version.productVersion << "-" << patch.version.build << " in " << kPatchDir
              << ": boot images (RedBoot.msys, zImage, rd.bin, vendor), hda1.tgz (xz, " << patch.version.extractSize
              << " KiB unpacked), packages, indexdb.txz, VERSION, checksum.kest\n";

    show("Help", {updater, "-h"}, sb);
    show("Upgrade refused: the installed build is too old for this release", {updater}, sb);

    appliance.build = 7400;
    appliance.apply(sb);
    sandbox::Result run = show("Upgrade run", {updater}, sb);

    std::cout << "\n=== What the run left behind\n";
    for (int n = 0; n < 4; ++n) {
        const std::string& image = patch.files[static_cast<size_t>(n)].second;
        std::string part = sb.flashPartition(n);
        bool written = part.compare(0, image.size(), image) == 0;
        std::cout << "  /dev/mtd" << n << " (" << patch.files[static_cast<size_t>(n)].first << ")  "
                  << (written ? "written and verified" : "NOT WRITTEN") << "\n";
    }
    for (const char* p : {"/volume1/KestUpgrade.tar", "/volume1/checksum.kest", "/volume1/KestUpgradePackages",
                          "/volume1/KestUpgradeIndexdb.txz"}) {
        std::cout << "  " << p << (sb.exists(p) ? "  present\n" : "  MISSING\n");
    }
    std::cout << "  /volume1/checksum.kest: " << sb.read("/volume1/checksum.kest");
    sandbox::Result staged = sb.call([] { return KLIBCCksumCheckDir("/volume1") == 0 ? 0 : 1; });
    std::cout << "  staged files against their checksum file: " << (staged.status == 0 ? "verified" : "FAILED")
              << "\n";
    sb.mountDevice("/dev/md0", "/mnt");
    sandbox::Result recover = show("Recover patch check on the system partition", {updater, "-a", "/mnt"}, sb);
    sb.unmount("/mnt");

    std::cout << "\n/var/log/kestupdate.log:\n" << sb.read("/var/log/kestupdate.log");
    bool ok = run.status == 0 && run.progress.rfind("R:0:", 0) == 0 && staged.status == 0 && recover.status == 0;
    std::cout << "\nDemo upgrade " << (ok ? "succeeded" : "FAILED") << ": exit status " << run.status
              << ", last record [" << run.progress << "]\n";

    std::string patchDir = scratch.host("/patch");
    // A driver buffer that cannot be given back ends a completed update
    // with 23 and the request to reboot: a release accepts that outcome.
    std::vector<std::string> args = {"kest-rehearse", patchDir, "--faults", "--power-cuts", "--allow-exit", "23"};
    if (!reports.empty()) {
        args.insert(args.end(), {"--json", reports + "/report.json", "--html", reports + "/page.html"});
    }
    std::cout << "\n=== Rehearsal of the patch before it ships\n$";
    for (const std::string& a : args) {
        std::cout << " " << a;
    }
    std::cout << "\n" << std::flush;
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argvOut;
        for (std::string& a : args) {
            argvOut.push_back(a.data());
        }
        argvOut.push_back(nullptr);
        ::execv(KEST_REHEARSE_BINARY, argvOut.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool rehearsed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::cout << "\nRehearsal " << (rehearsed ? "passed: no case FAILED" : "FAILED") << "\n";
    return ok && rehearsed ? 0 : 1;
}
