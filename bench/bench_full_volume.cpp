// The full-volume check (-p) on a simulated cluster node with 300 service
// description files and 100 volumes, against reading and parsing the same
// 300 files with json-c alone.
#include <benchmark/benchmark.h>

#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

// Times a whole updater run with -p in a sandbox, and beside it the bare json-c parsing of the
// same service descriptions. One node is built on first use and shared: its constructor writes the
// mounts, volume table, descriptions and marker files, then installs the updater. The first
// benchmark starts the updater inside the sandbox, while the second reads the same files from this
// process through their host paths.
constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr int kServices = 300;
constexpr int kVolumes = 100;

std::string description(int i)
{
    // Only description 0 has auto_start "no"; the other 299 say "yes". The rest differ just in the
    // number worked into their names.
    return "{\n  \"service_name\":\"svc" + std::to_string(i) +
           "\",\n  \"auto_start\":\"" + (i == 0 ? "no" : "yes") +
           "\",\n  \"display_name\":\"Service " + std::to_string(i) +
           "\",\n  \"required_resource\":{\"volume\":[\"/volume1\"],\"share\":[\"homes\"]},\n"
           "  \"init_job_map\":{\"upstart\":[\"svc" + std::to_string(i) + "\"],\"sysv\":[\"S" + std::to_string(i) +
           "\"]},\n  \"required_kestservice\":[\"network\",\"storage\"],\n  \"custom\":[\"x\"],\n"
           "  \"status_hook\":\"/usr/kest/sbin/svc-status\",\n  \"is_package\":\"yes\"\n}\n";
}

struct Node {
    sandbox::Sandbox sb;
    std::string updater;
    std::vector<std::string> files;  // host paths of the descriptions
    Node()
    {
        sb.writableUsr();
        sandbox::Appliance a;
        a.build = 15016;
        a.systemPartitionBytes = 0;
        std::string mounts = "/dev/md0 / ext4 rw 0 0\n";
        std::string table;
        for (int v = 1; v <= kVolumes; ++v) {
            std::string path = "/volume" + std::to_string(v);
            std::string dev = "/dev/vg" + std::to_string(v) + "/lv";
            // The mount list and the volume table are built in step, so device and path agree in
            // both: v = 2 gives /dev/vg2/lv on /volume2 in each.
            mounts += dev + " " + path + " ext4 rw 0 0\n";
            table += dev + " " + path + " normal none loc-internal cnr-internal\n";
            if (v > 1) {
                sb.mkdir(path);
            }
        }
        a.mounts = mounts;
        for (int i = 0; i < kServices; ++i) {
            // The first file is named ldap-server.cfg although the service_name inside it is svc0;
            // for the others the file name and service_name match, as in svc1.cfg.
            std::string name = i == 0 ? std::string("ldap-server") : "svc" + std::to_string(i);
            std::string path = "/usr/kest/etc/kestservice.d/" + name + ".cfg";
            sb.write(path, description(i));
            // Keeps the host path because the json-c baseline runs outside the sandbox, where the
            // path used inside it would not lead to this file.
            files.push_back(sb.host(path));
        }
        sb.write("/run/keststorage/volumetab", table);
        sb.write("/tmp/.ha.running", "");
        sb.write("/tmp/ha_role_active", "");
        sb.fakeTool("/usr/kest/bin/kestpkg", "exit 1");
        sb.keyValues(std::string(kPatchDir) + "/texts/enu/strings", {"must_read_description_short=NOTE"});
        // Comes after the mounts, build and partition size are set, since apply works from the
        // values the description holds when it is called.
        a.apply(sb);
        sandbox::PatchVersion p;
        p.write(sb, kPatchDir);
        updater = sb.installUpdater(kPatchDir);
    }
};

Node& node()
{
    static Node n;
    return n;
}

void BM_FullVolumeCheck300Services100Volumes(benchmark::State& state)
{
    Node& n = node();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        sandbox::Result r = n.sb.run({n.updater, "-p"});
        auto end = std::chrono::steady_clock::now();
        if (r.status != 0) {
            std::fprintf(stderr, "%s", r.syslogText().c_str());
            state.SkipWithError("the check failed");
            return;
        }
        // Reports the wall time around the sandboxed run alone; the status check is left out of
        // the figure.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_FullVolumeCheck300Services100Volumes)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JsonParse300ServicesBaseline(benchmark::State& state)
{
    Node& n = node();
    for (auto _ : state) {
        for (const std::string& f : n.files) {
            json_object* o = json_object_from_file(f.c_str());
            if (o == nullptr) {
                state.SkipWithError("a description did not parse");
                return;
            }
            benchmark::DoNotOptimize(o);
            // Drops the only reference, which frees the whole parsed tree; without it each
            // iteration would leave 300 trees in memory.
            json_object_put(o);
        }
    }
}
BENCHMARK(BM_JsonParse300ServicesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
