#include "sandbox/untouched.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "sandbox/contain.hpp"
#include "sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace sandbox::sweep {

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

std::string read_small(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of `pid` by the parent each process names, from every
// process's stat line: for a kernel without the lists of children.
std::vector<pid_t> children_by_parent(pid_t pid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_small("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid) {
            out.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return out;
}

// The children of `pid`, from each of its threads' list.
std::vector<pid_t> children_of(pid_t pid)
{
    static const bool listed =
        ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), F_OK) == 0;
    if (!listed) {
        return children_by_parent(pid);
    }
    std::vector<pid_t> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::istringstream in(read_small(dir + "/" + e->d_name + "/children"));
        for (pid_t child = 0; in >> child;) {
            out.push_back(child);
        }
    }
    ::closedir(d);
    return out;
}

// Every process below this one: pid, command name and state.
struct Below {
    pid_t pid;
    pid_t parent;
    std::string name;
    char state;
};

std::vector<Below> below()
{
    std::vector<Below> out;
    std::vector<pid_t> parents = {::getpid()};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (pid_t child : children_of(parents[i])) {
            std::string stat = read_small("/proc/" + std::to_string(child) + "/stat");
            size_t open = stat.find('(');
            size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
                continue;  // gone meanwhile
            }
            out.push_back({child, parents[i], stat.substr(open + 1, close - open - 1), stat[close + 2]});
            parents.push_back(child);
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

std::string Lingering::label() const
{
    return std::to_string(pid) + " (" + name + ")";
}

bool adopt_orphans()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::vector<Lingering> left_running()
{
    std::vector<Lingering> out;
    for (const Below& b : below()) {
        if (b.state == 'Z' || b.state == 'X') {
            if (b.parent == ::getpid()) {
                ::waitpid(b.pid, nullptr, WNOHANG);
            }
            continue;
        }
        out.push_back({b.pid, b.name});
    }
    return out;
}

void end_left_running()
{
    if (::getpid() == 1 && programs_contained()) {
        // The first process of the case's own PID namespace: one signal
        // ends every other process in it at once, however fast they fork,
        // and all of them are this process's to reap.
        ::kill(-1, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        return;
    }
    // Each round kills what is there; what they started comes to this
    // process as they die, for the next round.
    for (int round = 0; round < 100; ++round) {
        std::vector<Below> all = below();
        if (all.empty()) {
            return;
        }
        for (const Below& b : all) {
            ::kill(b.pid, SIGKILL);
        }
        for (const Below& b : all) {
            if (b.parent == ::getpid()) {
                ::waitpid(b.pid, nullptr, 0);
            }
        }
    }
}

std::string left_running_reason(const std::vector<Lingering>& left)
{
    if (left.empty()) {
        return {};
    }
    std::vector<std::string> labels;
    for (const Lingering& l : left) {
        labels.push_back(l.label());
    }
    return std::string("the run left ") + (left.size() == 1 ? "process " : "processes ") + join_list(labels) +
           " running";
}

}  // namespace sandbox::sweep
