// Starting a program in the appliance: chrooted there, contained when the
// process asks for it (its mount requests answered while it runs), its
// output and system log captured, a run held at a progress record, and
// the flash simulation told the run's pid.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/kill_run.hpp"
#include "contain/capture.hpp"
#include "contain/contain.hpp"
#include "core/unique.hpp"
#include "format/cut_plan.hpp"
#include "format/state.hpp"
#include "sandbox/internal.hpp"

namespace state = kestsim::state;

namespace sandbox {

using namespace detail;

Result Sandbox::run(const std::vector<std::string>& argv, const RunOptions& opts)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "TZ=UTC"};
    if (flash_) {
        // Each program loads the build of its own architecture.
        env.push_back("LD_PRELOAD=/usr/lib/kest-sim/$PLATFORM/libmtdsim.so");
    }
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (std::string& e : env) {
        cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);
    const char* program = opts.program.empty() ? cargv[0] : opts.program.c_str();
    return launch([&] {
        if (opts.descriptors) {
            // The budget is all the program's own: it starts with its
            // standard streams alone (launch).
            struct rlimit rl {};
            rl.rlim_cur = rl.rlim_max = *opts.descriptors;
            if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                ::_exit(124);
            }
        }
        ::execve(program, cargv.data(), cenv.data());
        ::_exit(127);
    }, opts);
}

Result Sandbox::call(const std::function<int()>& fn, const RunOptions& opts)
{
    if (appliance_build().foreign && !opts.setUpOnly) {
        throw std::logic_error("library code run in the test's own process is not the appliance's build ("
                               "KEST_APPLIANCE_BUILD names another architecture's): such a test belongs in "
                               "inproc_tests, which that build runs itself");
    }
    return launch([&] {
        ::closelog();
        ::setlogmask(LOG_UPTO(LOG_DEBUG));
        std::fflush(nullptr);
        int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc & 0xFF);
    }, opts);
}

Result Sandbox::launch(const std::function<void()>& inChild, const RunOptions& opts)
{
    if (opts.onHold) {
        if (!exists("/etc/ld.so.preload")) {
            powerCuts();
        }
        removeEntry(state::kHeld);
        replaceFile(state::kHold, kestsim::hold_text(opts.holdAt));
    }
    mountSystem();
    Result result;

    removeEntry("/dev/log");
    std::string logPath = host("/dev/log");
    int logFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (logPath.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("sandbox path too long for /dev/log: " + logPath);
    }
    std::strcpy(addr.sun_path, logPath.c_str());
    // Its mode from the start (a later chmod by name could follow a link).
    mode_t mask = ::umask(0111);
    int bound = ::bind(logFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(mask);
    if (bound != 0) {
        // An earlier run took the appliance's /dev away: this run logs
        // nowhere, and its result says so.
        result.syslog.push_back({3, std::string("(the sandbox could not make /dev/log: ") + std::strerror(errno) + ")"});
        ::close(logFd);
        logFd = -1;
    }

    int outPipe[2];
    int errPipe[2];
    check(::pipe2(outPipe, O_CLOEXEC), "pipe");
    check(::pipe2(errPipe, O_CLOEXEC), "pipe");
    // A contained program's mounts are made here (answer_mount); the
    // child sends the descriptor they wait on.
    int listenerPair[2] = {-1, -1};
    if (programs_contained()) {
        check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, listenerPair), "socketpair");
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        if (opts.privateIpc && ::unshare(CLONE_NEWIPC) != 0) {
            ::_exit(125);
        }
        // Tools that look up their own pid under /proc (LeakSanitizer does)
        // find it in the real procfs.
        std::string self = std::to_string(::getpid());
        (void)::symlink((".host/" + self).c_str(), host("/proc/" + self).c_str());
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        if (nul > 0) {
            ::close(nul);
        }
        if (::chroot(root_.c_str()) != 0 || ::chdir(opts.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        if (programs_contained() && !restrict_program(listenerPair[1])) {
            ::_exit(125);
        }
        // The standard streams made here, and nothing else: whatever this
        // process was given (a CI runner's log, socket or pipe left open
        // for kest-rehearse) is no program's of the appliance.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            ::_exit(125);
        }
        ::setsid();
        if (opts.ignoreSigchld) {
            ::signal(SIGCHLD, SIG_IGN);
        }
        inChild();
        ::_exit(127);
    }
    if (exists("/sim")) {
        // Made anew: whatever a run left at the name is not ours, and the
        // program is already running. Where a run took /sim away, the flash
        // simulation has no victim to cut.
        try {
            replaceFile(kestsim::kVictim, std::to_string(pid));
        } catch (const std::exception&) {
        }
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    klib::UniqueFd listener;
    if (listenerPair[0] >= 0) {
        ::close(listenerPair[1]);
        listener.reset(receive_listener(listenerPair[0]));
        ::close(listenerPair[0]);
    }
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    std::string lastProgress;
    size_t logKept = 0;
    int status = 0;
    bool exited = false;
    auto pollOnce = [&](int ms) {
        pollfd fds[4] = {{logFd, POLLIN, 0}, {outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0},
                         {listener.get(), POLLIN, 0}};
        ::poll(fds, listener ? 4 : 3, ms);
        for (int pending = 0; listener && (fds[3].revents & POLLIN) != 0 && pending < 16; ++pending) {
            answer_mount(listener.get());
            fds[3].revents = 0;
            ::poll(&fds[3], 1, 0);
        }
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(logFd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            if (result.syslog.size() < kKeptLogLines && logKept < kKeptOutput) {
                result.syslog.push_back(parse_syslog(std::string_view(buf, static_cast<size_t>(n))));
                logKept += result.syslog.back().text.size();
            }
        }
        drain(outPipe[0], result.out);
        drain(errPipe[0], result.err);
        if (opts.onProgress) {
            std::string p = read(state::kProgress);
            if (!p.empty() && p != lastProgress) {
                lastProgress = p;
                opts.onProgress(p);
            }
        }
        // After the progress: the record the run is held at has been seen.
        if (opts.onHold && exists(state::kHold) && exists(state::kHeld)) {
            opts.onHold();
            removeEntry(state::kHold);
        }
    };
    while (!exited) {
        pollOnce(20);
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            exited = true;
        }
    }
    pollOnce(0);
    if (opts.onHold) {
        removeEntry(state::kHold);  // a run that never showed the record holds no later one
    }
    ::close(logFd);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    removeEntry("/dev/log");
    removeEntry("/proc/" + std::to_string(pid));

    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.progress = read(state::kProgress);
    result.message = read("/tmp/update.message");
    result.updateLog = read("/var/log/kestupdate.log");
    std::istringstream calls(read(kToolLog));
    for (std::string line; std::getline(calls, line);) {
        result.toolCalls.push_back(line);
    }
    return result;
}

}  // namespace sandbox
