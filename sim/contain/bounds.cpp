// The cases' cgroups: found below this process's own, made with their
// bounds, joined by the case, watched for a bound reached, removed.
#include "contain/bounds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sandbox {

namespace {

// A number, all of `text`, above zero.
bool positive(std::string_view text, size_t& out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` to a cgroup file; false with errno when the kernel refuses.
bool write_file(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// The value of `key` in a flat keyed file ("max 3\n"), or 0.
long long keyed(const std::string& text, std::string_view key)
{
    std::istringstream in(text);
    std::string k;
    long long v = 0;
    while (in >> k >> v) {
        if (k == key) {
            return v;
        }
    }
    return 0;
}

bool has_word(const std::string& text, std::string_view word)
{
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// A cgroup hierarchy this process can see, and its own cgroup there.
struct Found {
    std::string own;  // the directory of this process's cgroup
    bool v2 = false;
    bool pids = false;
    bool memory = false;
};

// From /proc/self/mountinfo and /proc/self/cgroup.
std::vector<Found> hierarchies()
{
    struct Mount {
        std::string point;
        std::string root;
        bool v2;
        std::string options;
    };
    std::vector<Mount> mounts;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, dev, root, point, type, source, options;
        head >> id >> parent >> dev >> root >> point;
        tail >> type >> source >> options;
        if (type == "cgroup2" || type == "cgroup") {
            mounts.push_back({point, root, type == "cgroup2", "," + options + ","});
        }
    }
    std::vector<Found> out;
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
        size_t a = line.find(':');
        size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            continue;
        }
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        bool v2 = controllers.empty();
        // The v1 hierarchy is the mount whose options name each of its
        // controllers ("cpu,cpuacct").
        auto mounts_all = [&controllers](const Mount& m) {
            std::istringstream names(controllers);
            for (std::string c; std::getline(names, c, ',');) {
                if (m.options.find("," + c + ",") == std::string::npos) {
                    return false;
                }
            }
            return true;
        };
        for (const Mount& m : mounts) {
            if (m.v2 != v2 || (!v2 && !mounts_all(m)) || path.rfind(m.root, 0) != 0) {
                continue;
            }
            std::string rel = m.root == "/" ? path : path.substr(m.root.size());
            Found f;
            f.own = m.point + (rel == "/" ? "" : rel);
            f.v2 = v2;
            if (v2) {
                std::string available = read_file(f.own + "/cgroup.controllers");
                f.pids = has_word(available, "pids");
                f.memory = has_word(available, "memory");
            } else {
                f.pids = m.options.find(",pids,") != std::string::npos;
                f.memory = m.options.find(",memory,") != std::string::npos;
            }
            out.push_back(f);
            break;
        }
    }
    return out;
}

// Whether this process is the only one in the v2 cgroup `dir`.
bool alone_in(const std::string& dir)
{
    std::istringstream procs(read_file(dir + "/cgroup.procs"));
    std::vector<long> pids;
    for (long p = 0; procs >> p;) {
        pids.push_back(p);
    }
    return pids.size() == 1 && pids[0] == ::getpid();
}

// Makes the v2 cgroup `own` give its children the pids and memory
// controllers. A cgroup that holds processes gives none, so a rehearsal
// alone in its cgroup (as `systemd-run --scope -p Delegate=yes` starts it)
// moves itself into a leaf of its own first.
bool delegate_v2(const std::string& own, const std::string& name)
{
    std::string control = own + "/cgroup.subtree_control";
    std::string enabled = read_file(control);
    if ((has_word(enabled, "pids") && has_word(enabled, "memory")) || write_file(control, "+pids +memory")) {
        return true;
    }
    if (errno != EBUSY || !alone_in(own)) {
        return false;
    }
    std::string leaf = own + "/" + name + ".rehearsal";
    if (::mkdir(leaf.c_str(), 0755) != 0 || !write_file(leaf + "/cgroup.procs", "0")) {
        ::rmdir(leaf.c_str());
        return false;
    }
    if (write_file(control, "+pids +memory")) {
        return true;
    }
    (void)write_file(own + "/cgroup.procs", "0");
    ::rmdir(leaf.c_str());
    return false;
}

// Removes `dir` and the groups below it, those the kernel lets go.
void remove_tree(const std::string& dir)
{
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (e.is_directory(ec)) {
            ::rmdir(e.path().c_str());
        }
    }
    ::rmdir(dir.c_str());
}

}  // namespace

bool read_bounds(std::string_view text, Bounds& out)
{
    size_t comma = text.find(',');
    size_t processes = 0;
    size_t mib = 0;
    if (comma == std::string_view::npos || !positive(text.substr(0, comma), processes) ||
        !positive(text.substr(comma + 1), mib)) {
        return false;
    }
    out.processes = static_cast<unsigned>(processes);
    out.memoryMiB = mib;
    return true;
}

struct CaseGroups::Hierarchy {
    std::string dir;  // the rehearsal's group: the cases' go below it
    bool v2 = false;
    bool pids = false;
    bool memory = false;
};

CaseGroups::CaseGroups(const std::string& name, const Bounds& bounds) : bounds_(bounds)
{
    std::vector<Found> found = hierarchies();
    bool pids = false;
    bool memory = false;
    auto use = [&](const Found& f, bool withPids, bool withMemory) {
        std::string dir = f.own + "/" + name;
        if (::mkdir(dir.c_str(), 0755) != 0 ||
            (f.v2 && !write_file(dir + "/cgroup.subtree_control", "+pids +memory"))) {
            ::rmdir(dir.c_str());
            return;
        }
        used_.push_back(std::make_unique<Hierarchy>(Hierarchy{dir, f.v2, withPids, withMemory}));
        pids = pids || withPids;
        memory = memory || withMemory;
    };
    for (const Found& f : found) {
        if (f.v2 && f.pids && f.memory && delegate_v2(f.own, name)) {
            use(f, true, true);
        }
    }
    for (const Found& f : found) {
        if (!f.v2 && ((f.pids && !pids) || (f.memory && !memory))) {
            use(f, f.pids && !pids, f.memory && !memory);
        }
    }
    if (!pids || !memory) {
        const char* what = !pids && !memory ? "processes and memory" : !pids ? "processes" : "memory";
        missing_ = std::string("no cgroup bounds the cases' ") + what +
                   ": this process's cgroup has neither cgroup v2's pids and memory controllers for groups below it "
                   "(alone there, or given them) nor cgroup v1 hierarchies it may make groups in";
    }
}

CaseGroups::~CaseGroups()
{
    for (const std::unique_ptr<Hierarchy>& h : used_) {
        remove_tree(h->dir);
    }
}

CaseGroup CaseGroups::make()
{
    CaseGroup g;
    g.bounds_ = bounds_;
    std::string serial = std::to_string(made_++);
    for (const std::unique_ptr<Hierarchy>& h : used_) {
        CaseGroup::Dir d;
        d.path = h->dir + "/" + serial;
        d.v2 = h->v2;
        d.pids = h->pids;
        d.memory = h->memory;
        if (::mkdir(d.path.c_str(), 0755) != 0) {
            g.refused_ = "cannot make the case's cgroup " + d.path + ": " + std::strerror(errno);
            return g;
        }
        std::string bytes = std::to_string(bounds_.memoryMiB << 20);
        bool ok = true;
        if (d.pids) {
            ok = write_file(d.path + "/pids.max", std::to_string(bounds_.processes));
        }
        if (ok && d.memory && d.v2) {
            // No swap (the machine's), and an out-of-memory kill takes the
            // whole case at once.
            ok = write_file(d.path + "/memory.max", bytes);
            (void)write_file(d.path + "/memory.swap.max", "0");
            (void)write_file(d.path + "/memory.oom.group", "1");
        } else if (ok && d.memory) {
            ok = write_file(d.path + "/memory.limit_in_bytes", bytes);
            (void)write_file(d.path + "/memory.memsw.limit_in_bytes", bytes);
        }
        d.procs = ok ? ::open((d.path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1;
        if (d.procs < 0) {
            g.refused_ = "cannot bound the case's cgroup " + d.path + ": " + std::strerror(errno);
            ::rmdir(d.path.c_str());
            return g;
        }
        g.dirs_.push_back(d);
    }
    return g;
}

CaseGroup::~CaseGroup()
{
    for (const Dir& d : dirs_) {
        ::close(d.procs);
        ::rmdir(d.path.c_str());  // the case is gone: else the rehearsal's end removes it
    }
}

CaseGroup::CaseGroup(CaseGroup&& other) noexcept
    : dirs_(std::move(other.dirs_)), bounds_(other.bounds_), refused_(std::move(other.refused_))
{
    other.dirs_.clear();
}

CaseGroup& CaseGroup::operator=(CaseGroup&& other) noexcept
{
    if (this != &other) {
        CaseGroup gone(std::move(*this));
        dirs_ = std::move(other.dirs_);
        other.dirs_.clear();
        bounds_ = other.bounds_;
        refused_ = std::move(other.refused_);
    }
    return *this;
}

bool CaseGroup::join() const
{
    if (!refused_.empty()) {
        return false;
    }
    for (const Dir& d : dirs_) {
        if (::write(d.procs, "0", 1) != 1) {
            return false;
        }
    }
    return true;
}

std::string CaseGroup::why() const
{
    return !refused_.empty() ? refused_ : std::string("cannot enter the case's cgroup: ") + std::strerror(errno);
}

std::string CaseGroup::reached() const
{
    for (const Dir& d : dirs_) {
        if (d.pids && keyed(read_file(d.path + "/pids.events"), "max") > 0) {
            return "the case reached its bound of " + std::to_string(bounds_.processes) +
                   " processes (a new process was refused; KEST_CASE_BOUNDS sets it)";
        }
        if (!d.memory) {
            continue;
        }
        std::string events = read_file(d.path + (d.v2 ? "/memory.events" : "/memory.oom_control"));
        if (keyed(events, d.v2 ? "oom" : "under_oom") > 0 || keyed(events, "oom_kill") > 0) {
            return "the case reached its memory bound of " + std::to_string(bounds_.memoryMiB) +
                   " MiB (its processes and what its appliance holds in memory; KEST_CASE_BOUNDS sets it)";
        }
    }
    return {};
}

void remove_case_groups(const std::string& name)
{
    for (const Found& f : hierarchies()) {
        remove_tree(f.own + "/" + name);
        ::rmdir((f.own + "/" + name + ".rehearsal").c_str());
    }
}

}  // namespace sandbox
