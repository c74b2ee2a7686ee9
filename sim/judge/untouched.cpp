#include "judge/untouched.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "base/text.hpp"
#include "judge/compare.hpp"
#include "judge/digest.hpp"
#include "sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace sandbox::sweep {

using kestsim::join_list;

namespace {

// What the update itself writes below the running root's /etc and
// /etc.defaults: nothing. It only reads the installed VERSION and
// kestinfo.conf there; the new VERSION is installed by the boot of the new
// system (reboot_into_patch stands in for it, between runs, never during
// one), and the update's own files go to /tmp, /run, /var/log, the volume
// and the system partition's /.kest. An entry here is a path a run may
// add, change or remove.
constexpr std::array<std::string_view, 0> kUpdateWritesInEtc{};

bool update_writes_in_etc(const std::string& path)
{
    return std::any_of(kUpdateWritesInEtc.begin(), kUpdateWritesInEtc.end(),
                       [&path](std::string_view p) { return path == p; });
}

constexpr const char* kOtherVolume = "other-volume";
constexpr const char* kSystemPartition = "system-partition";
constexpr const char* kEtc = "etc";

// "- /volume2/photos/cat.jpg" and the like, with what changed of an entry
// that is still there, for the reason.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& have,
                                     const std::function<bool(const std::string&)>& allowed = {})
{
    std::vector<std::string> out;
    for (const std::string& line : tree_diff(before, have)) {
        std::string path = line.substr(2);
        if (allowed && allowed(path)) {
            continue;
        }
        if (line[0] == '~') {
            const std::string& was = before.at(path);
            const std::string& is = have.at(path);
            out.push_back(line + (content_of(was) == content_of(is) ? " (" + meta_words(is) + ", was " +
                                                                          meta_words(was) + ")"
                                                                    : " (content)"));
        } else {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> other_volumes(Sandbox& sb, const Subject& s)
{
    std::map<std::string, std::string> out;
    static const std::regex volume("volume[0-9]+");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(sb.host("/"), ec)) {
        std::string name = e.path().filename().string();
        std::string path = "/" + name;
        if (!std::regex_match(name, volume) || path == s.volume || !e.is_directory(ec)) {
            continue;
        }
        std::set<std::string> skip;
        if (s.patchDir.rfind(path + "/", 0) == 0) {
            skip.insert(s.patchDir.substr(path.size() + 1));
        }
        out[path] = entry_digest(e.path().string());  // its own mode and owner; gone, it shows as such
        for (auto& [rel, d] : tree(e.path().string(), skip)) {
            out[path + "/" + rel] = std::move(d);
        }
    }
    return out;
}

std::map<std::string, std::string> running_etc(Sandbox& sb)
{
    std::map<std::string, std::string> out;
    for (const char* dir : {"/etc", "/etc.defaults"}) {
        out[dir] = entry_digest(sb.host(dir));
        for (auto& [rel, d] : tree(sb.host(dir))) {
            out[std::string(dir) + "/" + rel] = std::move(d);
        }
    }
    return out;
}

Trespass trespass(const Snapshot& before, const Snapshot& have)
{
    if (auto d = differences(before.volumes, have.volumes); !d.empty()) {
        return {kOtherVolume, "a volume the update does not use (" + join_list(d) + ") differs from before the run"};
    }
    if (auto d = differences(before.system, have.system); !d.empty()) {
        return {kSystemPartition,
                "the system partition outside /.kest (" + join_list(d) + ") differs from before the run"};
    }
    if (auto d = differences(before.etc, have.etc, update_writes_in_etc); !d.empty()) {
        return {kEtc, "the running system's configuration (" + join_list(d) + ") differs from before the run"};
    }
    return {};
}

}  // namespace sandbox::sweep
