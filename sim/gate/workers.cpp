#include "gate/workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/proc_tree.hpp"
#include "contain/contain.hpp"
#include "gate/wire.hpp"
#include "sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace rehearse {

namespace {

volatile sig_atomic_t gSignal = 0;

void on_signal(int sig)
{
    gSignal = sig;
}

// Every process below `root` (this one by default).
std::vector<pid_t> descendants(pid_t root = ::getpid())
{
    std::vector<pid_t> out;
    for (const kestsim::Process& p : kestsim::processes_below(root)) {
        out.push_back(p.pid);
    }
    return out;
}

// Ends every process of the cases, those that left their parent too (this
// process is their subreaper), and reaps them. Their mount namespaces go
// with them, and so do the loop devices of their appliances.
void end_descendants()
{
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> pids = descendants();
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (pids.empty()) {
            return;
        }
        for (pid_t p : pids) {
            ::kill(p, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// In a case's own process: runs `work(i)` as the first process of new PID,
// network, IPC and UTS namespaces, in a mount namespace of the case's own,
// with every program its appliances start restricted (contain/contain.hpp).
// What the case runs sees no process or network of this machine, cannot
// signal one, and ends with it. Writes the answer to `fd`; never returns.
[[noreturn]] void run_contained(size_t i, const std::function<std::string(size_t)>& work, int fd)
{
    std::string text;
    try {
        sandbox::enter_private_namespace();
        if (::unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
            throw std::runtime_error(std::string("cannot make the case's namespaces: ") + std::strerror(errno));
        }
        pid_t init = ::fork();
        if (init < 0) {
            throw std::runtime_error("fork");
        }
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            sandbox::contain_programs();
            try {
                // The case's own /proc: the processes it lists are those of
                // its namespace, by the numbers its signals use (the judge
                // finds what a run left running there).
                if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    throw std::runtime_error(std::string("cannot mount the case's /proc: ") + std::strerror(errno));
                }
                text = work(i);
            } catch (const std::exception& e) {
                text = error_text(e.what());
            }
            (void)sandbox::write_all(fd, text);
            ::_exit(0);
        }
        ::close(fd);
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    } catch (const std::exception& e) {
        text = error_text(e.what());
    }
    (void)sandbox::write_all(fd, text);
    ::_exit(0);
}

// Kills a case's process and everything it started, which may have left it.
void end_tree(pid_t pid)
{
    for (pid_t p : descendants(pid)) {
        ::kill(p, SIGKILL);
    }
    ::kill(pid, SIGKILL);
}

// The scratch directories of rehearsals that are gone: root's own (as
// mkdtemp made them), whose lock nobody holds.
void remove_orphans(const std::string& base)
{
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(base, ec)) {
        std::string name = e.path().filename().string();
        struct stat st {};
        if (name.rfind("kest-rehearse.", 0) != 0 || ::lstat(e.path().c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
            continue;
        }
        int fd = ::open((e.path().string() + "/lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fs::remove_all(e.path(), ec);
            sandbox::remove_case_groups(name);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace

void catch_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

int caught_signal()
{
    return gSignal;
}

Scratch::Scratch(const sandbox::Bounds& bounds)
{
    const char* env = std::getenv("KEST_SANDBOX_DIR");
    std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    remove_orphans(base);
    // Made under a name the clean-up does not look at, and given its
    // own name only once locked.
    std::string tmpl = base + "/.kest-rehearse.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory " + tmpl + ": " + std::strerror(errno));
    }
    lock_ = ::open((tmpl + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    dir_ = base + "/" + fs::path(tmpl).filename().string().substr(1);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0 || ::rename(tmpl.c_str(), dir_.c_str()) != 0) {
        int err = errno;
        std::error_code ec;
        fs::remove_all(tmpl, ec);
        throw std::runtime_error("cannot make a scratch directory " + dir_ + ": " + std::strerror(err));
    }
    groups_ = std::make_unique<sandbox::CaseGroups>(fs::path(dir_).filename().string(), bounds);
}

Scratch::~Scratch()
{
    end_descendants();
    groups_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(lock_);
}

Stop run_processes(size_t count, int jobs, const Scratch& scratch, const Hooks& hooks,
                   std::chrono::seconds caseTimeout, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using Clock = std::chrono::steady_clock;
    struct Running {
        size_t index;
        pid_t pid;
        int fd;
        std::string out;
        Clock::time_point start;
        sandbox::CaseGroup group;
    };
    std::vector<Running> running;
    std::map<pid_t, int> reaped;  // exit statuses of processes reaped while reaping others
    size_t next = 0;
    size_t finished = 0;
    auto lastReport = Clock::now();
    auto stop_all = [&running] {
        for (const Running& r : running) {
            if (r.fd >= 0) {
                ::close(r.fd);
            }
        }
        end_descendants();
    };
    while (finished < count) {
        if (gSignal != 0) {
            stop_all();
            return Stop::Signal;
        }
        if (deadline && Clock::now() >= *deadline) {
            stop_all();
            return Stop::Budget;
        }
        while (running.size() < static_cast<size_t>(jobs) && next < count) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            std::string dir = scratch.dir() + "/" + std::to_string(next);
            fs::create_directories(dir);
            std::fflush(nullptr);
            if (hooks.begun) {
                hooks.begun(next);
            }
            sandbox::CaseGroup group = scratch.groups().make();
            pid_t pid = ::fork();
            if (pid < 0) {
                throw std::runtime_error("fork");
            }
            if (pid == 0) {
                // In its group before it starts anything: all of the case
                // is held to the bounds.
                if (!group.join()) {
                    (void)sandbox::write_all(p[1], error_text(group.why()));
                    ::_exit(0);
                }
                ::signal(SIGINT, SIG_DFL);
                ::signal(SIGTERM, SIG_DFL);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(p[0]);
                ::setenv("KEST_SANDBOX_DIR", dir.c_str(), 1);
                run_contained(next, hooks.work, p[1]);
            }
            ::close(p[1]);
            running.push_back({next++, pid, p[0], {}, Clock::now(), std::move(group)});
        }
        std::vector<pollfd> fds;
        for (const Running& r : running) {
            fds.push_back({r.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 500) < 0) {
            continue;  // a signal: looked at above
        }
        for (size_t i = 0; i < running.size();) {
            char buf[65536];
            ssize_t n = fds[i].revents != 0 ? ::read(running[i].fd, buf, sizeof buf) : -1;
            if (n > 0) {
                running[i].out.append(buf, static_cast<size_t>(n));
            }
            double seconds = std::chrono::duration<double>(Clock::now() - running[i].start).count();
            // A case at a bound is ended at once: it can do no more harm
            // there, and would only wait for its time.
            std::string bound = running[i].group.reached();
            bool timedOut = n != 0 && bound.empty() && seconds >= static_cast<double>(caseTimeout.count());
            if (n != 0 && !timedOut && bound.empty()) {
                ++i;
                continue;
            }
            if (n != 0) {
                end_tree(running[i].pid);
            }
            ::close(running[i].fd);
            running[i].fd = -1;
            int status = 0;
            if (auto it = reaped.find(running[i].pid); it != reaped.end()) {
                status = it->second;
                reaped.erase(it);
            } else {
                ::waitpid(running[i].pid, &status, 0);
            }
            if (gSignal != 0 && WIFSIGNALED(status) && !timedOut && bound.empty()) {
                ++i;  // the interrupt ended it: no answer
                continue;
            }
            std::error_code ec;
            fs::remove_all(scratch.dir() + "/" + std::to_string(running[i].index), ec);
            hooks.done(running[i].index, running[i].out, seconds, timedOut, bound);
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
            ++finished;
            hooks.progress(true);
            lastReport = Clock::now();
        }
        // What left its case's process (this process is its subreaper);
        // a case's own process may end here too, before its answer is read.
        for (int status = 0;;) {
            pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                break;
            }
            reaped[pid] = status;
        }
        if (Clock::now() - lastReport >= std::chrono::seconds(5)) {
            hooks.progress(false);
            lastReport = Clock::now();
        }
        if (hooks.tick) {
            hooks.tick();
        }
    }
    return gSignal == 0 ? Stop::None : Stop::Signal;
}

}  // namespace rehearse
