// What the tests of kest-rehearse share: running the tool as a CI would
// (as another user, signalled once its progress says so), its reports read
// back and checked against their schema, a sound patch, the example
// descriptions, and what a rehearsal left behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "sandbox/sandbox.hpp"

#ifndef KEST_REHEARSE_BINARY
#error "KEST_REHEARSE_BINARY must name kest-rehearse"
#endif
#ifndef KEST_REHEARSE_DIR
#error "KEST_REHEARSE_DIR must name sim/gate"
#endif
#ifndef KEST_REPORT_SCHEMA
#error "KEST_REPORT_SCHEMA must name the JSON report's schema"
#endif

namespace rehearsefx {

namespace fs = std::filesystem;
using sandbox::Sandbox;

struct Tool {
    int status = -1;
    std::string out;
    std::string err;
};

// How to run the tool: as another user, in its own process group, and a
// signal to send it once its progress on stderr says `when`.
struct Launch {
    uid_t uid = 0;
    std::string sandboxDir;  // KEST_SANDBOX_DIR
    std::function<bool(const std::string&)> when;
    int signal = SIGINT;
    bool group = false;  // to the whole process group, as Ctrl-C in a terminal
    std::string cwd;     // where it starts, "" for the test's own
    std::vector<std::pair<std::string, std::string>> env;  // set for it
    int core = -1;  // held to this core alone (its CPU affinity), -1 for the test's own
};

// Runs `program` with `args` (argv[0] its name).
inline Tool run_program(const std::string& program, const std::vector<std::string>& args, const Launch& how = {})
{
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (how.uid != 0 && (::setgid(how.uid) != 0 || ::setuid(how.uid) != 0)) {
            ::_exit(126);
        }
        if (!how.sandboxDir.empty()) {
            ::setenv("KEST_SANDBOX_DIR", how.sandboxDir.c_str(), 1);
        }
        for (const auto& [name, value] : how.env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        if (how.core >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(how.core, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                ::_exit(126);
            }
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::string name = fs::path(program).filename().string();
        std::vector<char*> argv = {name.data()};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Tool t;
    bool signalled = !how.when;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int open = 2; open > 0;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ::poll(fds, 2, 200);
        open = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = fds[i].revents != 0 ? ::read(fds[i].fd, buf, sizeof buf) : -1;
            if (n > 0) {
                (i == 0 ? t.out : t.err).append(buf, static_cast<size_t>(n));
            }
            if (n == 0) {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
            } else {
                ++open;
            }
        }
        if (!signalled && how.when(t.err)) {
            ::kill(how.group ? -pid : pid, how.signal);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ADD_FAILURE() << "kest-rehearse did not end in time";
            deadline = std::chrono::steady_clock::time_point::max();
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return t;
}

inline Tool run_tool(const std::vector<std::string>& args, const Launch& how = {})
{
    const std::string& theirs = sandbox::appliance_build().rehearse;
    return run_program(theirs.empty() ? KEST_REHEARSE_BINARY : theirs, args, how);
}

inline json_object* member(json_object* j, const char* key)
{
    json_object* v = nullptr;
    return j != nullptr && json_object_object_get_ex(j, key, &v) ? v : nullptr;
}

inline std::string text(json_object* j, const char* key)
{
    json_object* v = member(j, key);
    return v != nullptr ? json_object_get_string(v) : "";
}

// The first double power cut of a --list-cases listing that ends with a
// clean run (its index and name; -1 when there is none), and the shard of
// `shards` that runs it.
struct Listed {
    long index = -1;
    std::string label;
    std::string shard;
};
inline Listed first_second_cut(const std::string& listing, long shards)
{
    Listed l;
    for (const std::string& line : kestsim::lines_of(listing)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.find(", then rerun cut ") != std::string::npos &&
            line.find("failing") == std::string::npos) {
            l.index = std::stol(line.substr(0, tab));
            l.label = line.substr(tab + 1);
            l.shard = std::to_string((l.index - 1) % shards + 1) + "/" + std::to_string(shards);
            break;
        }
    }
    return l;
}

// A rehearsal of the sound patch in `scratch` at /patch with --power-cuts and
// the planted fault that shows in a double power cut only (its arguments),
// and the first double power cut of its list, with a shard of 60 that runs
// it (found by --list-cases).
struct SecondCutPlant {
    std::vector<std::string> args;
    Listed second;
    std::string listing;
};
inline SecondCutPlant second_cut_plant(Sandbox& scratch)
{
    SecondCutPlant p;
    p.args = {scratch.host("/patch"), "--power-cuts", "--plant", "second-resume-zimage"};
    std::vector<std::string> listing = p.args;
    listing.push_back("--list-cases");
    Tool list = run_tool(listing);
    p.listing = list.out + list.err;
    if (list.status == 0) {
        p.second = first_second_cut(list.out, 60);
    }
    return p;
}

// What a CI finds wrong with the reports (`junit` may be ""): the JSON read
// against its schema by Debian's python3-jsonschema, the JUnit by an XML
// parser, and the two against each other. One line per problem. Debian's
// interpreter by its path: the first python3 on a PATH may be another, with
// another validator.
inline std::vector<std::string> report_problems(const std::string& json, const std::string& junit = "")
{
    std::vector<std::string> args = {KEST_CHECK_REPORTS, KEST_REPORT_SCHEMA, json};
    if (!junit.empty()) {
        args.push_back(junit);
    }
    Tool r = run_program("/usr/bin/python3", args);
    std::vector<std::string> out = kestsim::lines_of(r.out);
    if (r.status != 0 && out.empty()) {
        out.push_back("check_reports.py ended " + std::to_string(r.status) + ": " + r.err);
    }
    return out;
}

// The cases of a JSON report.
struct Case {
    std::string kind;
    std::string label;
    std::string rerun;
    std::string outcome;
    std::string failure;
    int exit = -1;
    std::string reason;
    std::vector<std::string> emmc;
};

struct Report {
    std::string verdict;
    bool complete = false;
    std::vector<Case> cases;
    std::vector<std::string> notes;
    std::vector<std::string> steps;
};

inline std::vector<std::string> strings(json_object* a)
{
    std::vector<std::string> out;
    for (size_t i = 0; a != nullptr && i < json_object_array_length(a); ++i) {
        out.emplace_back(json_object_get_string(json_object_array_get_idx(a, i)));
    }
    return out;
}

inline Report report_of(const std::string& jsonText)
{
    Report r;
    json_object* root = json_tokener_parse(jsonText.c_str());
    r.verdict = text(root, "verdict");
    r.complete = json_object_get_boolean(member(root, "complete")) != 0;
    r.notes = strings(member(root, "notes"));
    r.steps = strings(member(member(root, "clean"), "steps"));
    json_object* cases = member(root, "cases");
    for (size_t i = 0; cases != nullptr && i < json_object_array_length(cases); ++i) {
        json_object* c = json_object_array_get_idx(cases, i);
        r.cases.push_back({text(c, "kind"), text(c, "label"), text(c, "rerun"), text(c, "outcome"), text(c, "failure"),
                           json_object_get_int(member(c, "exit")), text(c, "reason"), strings(member(c, "emmc"))});
    }
    json_object_put(root);
    return r;
}

// A sound patch, as a release would hand it over: new boot images, the root
// archive, packages, the user texts, every file listed.
inline void sound_patch(Sandbox& scratch, const std::string& dir)
{
    sandbox::Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * 1024;
    patch.listPayload = true;
    patch.texts = true;
    patch.files = sandbox::boot_images();
    patch.build(scratch, dir);
}

// `text` with each placeholder replaced by its value.
inline std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [from, to] : values) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

inline std::string example(const char* name)
{
    return std::string(KEST_REHEARSE_DIR) + "/appliances/" + name + ".appliance";
}

// What the kernel and every process say is left of a rehearsal that used
// `dir`: loop devices backed by files below it, mounts below it, processes
// with their root or working directory below it, entries in it.
inline std::vector<std::string> left_behind(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream in(e.path() / "loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.rfind(dir + "/", 0) == 0) {
            out.push_back("loop device " + e.path().filename().string() + " on " + backing);
        }
    }
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream mounts(e.path() / "mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream f(line);
            std::string id, parent, dev, root, point;
            f >> id >> parent >> dev >> root >> point;
            if (point.rfind(dir + "/", 0) == 0) {
                out.push_back("process " + pid + " has a mount at " + point);
                break;
            }
        }
        for (const char* link : {"root", "cwd"}) {
            std::string target = fs::read_symlink(e.path() / link, ec).string();
            if (!ec && target.rfind(dir + "/", 0) == 0) {
                out.push_back("process " + pid + " has its " + link + " at " + target);
            }
        }
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        out.push_back("left in the scratch directory: " + e.path().string());
    }
    return out;
}

// What left_behind finds of `dir` once the loop devices had their time: a
// loop device detaches itself once its last holder is gone.
inline std::vector<std::string> left_behind_settled(const std::string& dir)
{
    std::vector<std::string> left = left_behind(dir);
    for (int wait = 0; wait < 50 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = left_behind(dir);
    }
    return left;
}

}  // namespace rehearsefx
