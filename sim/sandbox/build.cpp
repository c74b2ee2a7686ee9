// The appliance as it stands before an upgrade and the patch it is given:
// configuration and version files, volumes, the system partition, and a
// patch built as the release build makes one (reproducible, its root
// archive compressed once and kept for the next process).
#include "sandbox/sandbox.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

#include "sandbox/internal.hpp"
#include "sandbox/parts.hpp"

namespace fs = std::filesystem;

namespace sandbox {

using namespace detail;

void Appliance::apply(Sandbox& sb) const
{
    sb.keyValues("/etc.defaults/kestinfo.conf",
                 {"unique=\"" + unique + "\"", std::string("support_emmc_boot=\"") + (emmcBoot ? "yes" : "no") + "\"",
                  std::string("support_dual_head=\"") + (dualHead ? "yes" : "no") + "\"", "usbstation=\"no\"",
                  std::string("supportraid=\"") + (raid ? "yes" : "no") + "\""});
    sb.write("/etc/kestinfo.conf", sb.read("/etc.defaults/kestinfo.conf"));
    sb.keyValues("/etc.defaults/VERSION",
                 {"majorversion=\"" + std::to_string(major) + "\"", "minorversion=\"" + std::to_string(minor) + "\"",
                  "buildphase=\"0\"", "productversion=\"" + productVersion + "\"",
                  "buildnumber=\"" + std::to_string(build) + "\""});
    sb.setNetworkInstall(networkInstall);
    sb.mkdir("/run/kestsdk/lock");
    sb.mkdir(patchDir);
    if (volumeBytes > 0 && !sb.mounted("/volume1")) {
        sb.tmpfs("/volume1", volumeBytes);
    }
    if (systemPartitionBytes > 0) {
        sb.blockDevice(raid ? "/dev/md0" : "/dev/sda1", systemPartitionBytes, "");
    }
    sb.installTool("/usr/bin/cksum", parts().lib + "/kest-cksum");
    sb.procMounts(!mounts.empty() ? mounts
                                  : std::string(raid ? "/dev/md0" : "/dev/sda1") + " / ext4 rw,relatime 0 0\n"
                                        "/dev/vg1000/lv /volume1 ext4 rw,relatime 0 0\n");
}

void PatchVersion::write(Sandbox& sb, std::string_view dir) const
{
    sb.keyValues(std::string(dir) + "/VERSION",
                 {"unique=\"" + unique + "\"", "majorversion=\"" + std::to_string(major) + "\"",
                  "minorversion=\"" + std::to_string(minor) + "\"", "buildphase=\"0\"",
                  "productversion=\"" + productVersion + "\"", "buildnumber=\"" + std::to_string(build) + "\"",
                  "extractsize=\"" + std::to_string(extractSize) + "\"",
                  "packageextractsize=\"" + std::to_string(packageExtractSize) + "\"", "indexdbextractsize=\"" + std::to_string(indexdbExtractSize) + "\"",
                  "kesthdpackimgextractsize=\"0\""});
}

void Sandbox::setNetworkInstall(bool on)
{
    if (on) {
        remove("/initrd");
    } else {
        mkdir("/initrd");
    }
}

std::string prepare(Sandbox& sb, const Fixture& fixture, const std::string& patchDir)
{
    Appliance appliance;
    PatchVersion patch;
    if (fixture) {
        fixture(sb, appliance, patch);
    }
    appliance.patchDir = patchDir;
    appliance.apply(sb);
    if (!sb.exists(patchDir + "/VERSION")) {
        patch.write(sb, patchDir);
    }
    return sb.installUpdater(patchDir);
}

std::string bytes(size_t n, uint32_t seed)
{
    // A sweep shard builds the same images for every case it runs.
    static std::map<std::pair<size_t, uint32_t>, std::string> made;
    auto it = made.find({n, seed});
    if (it != made.end()) {
        return it->second;
    }
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng());
    }
    made.emplace(std::make_pair(n, seed), s);
    return s;
}

std::vector<std::pair<std::string, std::string>> boot_images(size_t zImageBytes, size_t rdBytes)
{
    return {{"RedBoot.msys", bytes(120 << 10, 11)},
            {"zImage", bytes(zImageBytes, 12)},
            {"rd.bin", bytes(rdBytes, 13)},
            {"vendor", bytes(2 << 10, 14)}};
}

namespace {

// The root archive of a patch: the same size and build give the same bytes,
// so it is compressed once per process, and kept in the build tree for the
// next process (a test process builds one patch, a sweep shard hundreds).
struct RootArchive {
    std::string xz;
    size_t tarBytes = 0;
};

const RootArchive& root_archive(size_t rootBytes, int build, const std::string& work)
{
    static std::map<std::pair<size_t, int>, RootArchive> made;
    auto key = std::make_pair(rootBytes, build);
    auto it = made.find(key);
    if (it != made.end()) {
        return it->second;
    }
    RootArchive root;
    std::string cached;
    if (!parts().cache.empty()) {
        cached = parts().cache + "/root-" + std::to_string(rootBytes) + "-" + std::to_string(build);
        std::ifstream in(cached + ".size");
        if (in >> root.tarBytes && root.tarBytes > 0) {
            root.xz = slurp(cached + ".xz");
        }
    }
    if (root.xz.empty()) {
        // Compressible, but not trivially: lines with changing numbers.
        std::string data;
        data.reserve(rootBytes);
        for (size_t i = 0; data.size() < rootBytes; ++i) {
            data += "line " + std::to_string(i * 2654435761U % 1000003) + " of the new root file system\n";
        }
        data.resize(rootBytes);
        std::ofstream(work + "/root/etc/rootfs.img", std::ios::binary) << data;
        std::ofstream(work + "/root/etc/VERSION") << "buildnumber=\"" << build << "\"\n";
        // Reproducible: the same patch is the same bytes whenever it is built.
        run_tool({"tar", "-C", work + "/root", "--sort=name", "--mtime=@0", "--owner=0", "--group=0",
                  "--numeric-owner", "-cf", work + "/root.tar", "."});
        root.tarBytes = fs::file_size(work + "/root.tar");
        run_tool({"xz", "-T1", "-1", "-c", work + "/root.tar"}, work + "/root.tar.xz");
        root.xz = slurp(work + "/root.tar.xz");
        if (!cached.empty()) {
            // Whole or not at all: another test process may read it at once.
            std::error_code ec;
            fs::create_directories(fs::path(cached).parent_path(), ec);
            std::string temp = cached + "." + std::to_string(::getpid());
            std::ofstream(temp + ".xz", std::ios::binary) << root.xz;
            fs::rename(temp + ".xz", cached + ".xz", ec);
            std::ofstream(temp + ".size") << root.tarBytes;
            fs::rename(temp + ".size", cached + ".size", ec);
        }
    }
    return made.emplace(key, std::move(root)).first->second;
}

}  // namespace

std::string Patch::build(Sandbox& sb, const std::string& dir)
{
    sb.mkdir(dir);
    std::string work = sb.host("/.patch-build");
    fs::remove_all(work);
    fs::create_directories(work + "/root/etc");
    if (archive) {
        const RootArchive& root = root_archive(rootBytes, version.build, work);
        version.extractSize = static_cast<long long>(root.tarBytes / 1024 + 1);
        sb.write(dir + "/hda1.tgz", root.xz);
        if (corruptArchive) {
            fs::resize_file(sb.host(dir + "/hda1.tgz"), fs::file_size(sb.host(dir + "/hda1.tgz")) / 2);
        }
    }
    if (packages) {
        sb.write(dir + "/packages/KestPkgA.kpk", std::string(64 * 1024, 'a'));
        sb.write(dir + "/packages/KestPkgB.kpk", std::string(32 * 1024, 'b'));
        version.packageExtractSize = 96;
        sb.write(dir + "/indexdb.txz", std::string(4096, 'i'));
    }
    fs::remove_all(work);
    if (texts) {
        sb.keyValues(dir + "/texts/enu/strings",
                     {"must_read_description_short=\"Read the release notes before you upgrade.\"",
                      "full_volume_desc=\"A volume has too little free space.\"",
                      "not_enough_version=\"Upgrade to %s first.\"",
                      "incompatible_desc=\"These packages will stop working:\"",
                      "never_support_desc=\"These packages are no longer supported:\""});
    }
    version.write(sb, dir);
    if (noFlash) {
        sb.write(dir + "/noflashupdate", "");
    }
    std::string updater = sb.installUpdater(dir);
    std::vector<std::string> listed = {"VERSION", "updater"};
    for (const auto& [name, content] : files) {
        sb.write(dir + "/" + name, content);
        if (name != "RedBoot.msys") {  // not part of the recover patch
            listed.push_back(name);
        }
    }
    if (noFlash) {
        listed.push_back("noflashupdate");
    }
    if (listPayload) {
        for (const char* name : {"hda1.tgz", "indexdb.txz", "packages/KestPkgA.kpk", "packages/KestPkgB.kpk"}) {
            if (sb.exists(dir + "/" + name)) {
                listed.push_back(name);
            }
        }
    }
    sb.checksumList(dir, listed);
    return updater;
}

}  // namespace sandbox
