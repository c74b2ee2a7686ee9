#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <elf.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <zlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef KEST_UPDATER_BINARY
#error "KEST_UPDATER_BINARY must name the updater under test"
#endif

#ifndef KEST_TARGET_TOOLS
#define KEST_TARGET_TOOLS ""
#endif

#include <klib/cksum.h>

#include "core/unique.hpp"
#include "format/cut_plan.hpp"
#include "format/state.hpp"
#include "sandbox/contain.hpp"

namespace fs = std::filesystem;
namespace state = kestsim::state;

namespace sandbox {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(int rc, const std::string& what)
{
    if (rc != 0) {
        fail(what);
    }
}

// A whole file, read with one buffer the size of the file (images and the
// chip are megabytes, read many times per scenario).
std::string slurp(int fd);

std::string slurp(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::string() : slurp(fd);
}

// The rest of `fd`, which it closes.
std::string slurp(int fd)
{
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        out.resize(static_cast<size_t>(st.st_size));
    }
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            out.resize(out.size() + 65536);
        }
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n <= 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

// What a run may make the sandbox keep of its output and its system log:
// a program that floods them costs itself nothing and would cost this
// machine its memory. Read on past it (the program must not block), kept
// no more.
constexpr size_t kKeptOutput = size_t{16} << 20;
constexpr size_t kKeptLogLines = 200000;  // and 16 MiB of their text
constexpr std::string_view kNotKept = "\n[the rest was not kept: more than 16 MiB]\n";

void drain(int fd, std::string& into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        if (into.size() < kKeptOutput) {
            into.append(buf, std::min(static_cast<size_t>(n), kKeptOutput - into.size()));
            if (into.size() == kKeptOutput) {
                into += kNotKept;
            }
        }
    }
}

// "<11>Dec 13 08:46:25 updater: text" -> {3, "text"}
LogLine parse_syslog(std::string_view raw)
{
    LogLine line;
    if (!raw.empty() && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string_view::npos) {
            line.priority = std::atoi(std::string(raw.substr(1, close - 1)).c_str()) & 7;
            raw.remove_prefix(close + 1);
        }
    }
    if (raw.size() > 16) {
        raw.remove_prefix(16);  // "Mmm dd hh:mm:ss "
    }
    size_t tag = raw.find(": ");
    if (tag != std::string_view::npos) {
        raw.remove_prefix(tag + 2);
    }
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) {
        raw.remove_suffix(1);
    }
    line.text = std::string(raw);
    return line;
}

constexpr const char* kToolLog = "/var/log/fake-tools.log";
constexpr const char* kToolControl = "/fake";

}  // namespace

void enter_private_namespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare(CLONE_NEWNS) (the sandbox needs root)");
    }
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
}

bool Result::logged(std::string_view needle) const
{
    for (const LogLine& l : syslog) {
        if (l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string Result::syslogText() const
{
    std::string all;
    for (const LogLine& l : syslog) {
        all += l.text;
        all += '\n';
    }
    return all;
}

Sandbox::Sandbox(size_t rootBytes)
{
    const char* base = std::getenv("KEST_SANDBOX_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/kest-sandbox.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fail("mkdtemp");
    }
    root_ = tmpl;
    std::string rootOpts = "mode=0755,size=" + std::to_string(rootBytes);
    check(::mount("sandbox", root_.c_str(), "tmpfs", 0, rootOpts.c_str()), "mount sandbox root");
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(rootFd_ >= 0 ? 0 : -1, "open " + root_);

    for (const char* d : {"/etc", "/etc.defaults", "/run", "/var/log", "/dev", "/proc", "/proc/.host",
                          "/proc/sys/kernel", "/usr", "/.usr-overlay", "/fake", "/fake/fail", "/fake/hang"}) {
        mkdir(d);
    }
    mkdir("/tmp", 01777);
    ::chmod(host("/tmp").c_str(), 01777);
    // Merged-/usr hosts have /bin, /lib... as links into /usr; mirror that.
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (fs::is_symlink(d, ec)) {
            symlink(fs::read_symlink(d).string(), d);
        } else if (fs::is_directory(d, ec)) {
            mkdir(d);
        }
    }
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/full"}) {
        write(dev, "");
    }
    symlink(".host/self", "/proc/self");
    symlink(".host/thread-self", "/proc/thread-self");
    write(kToolLog, "");
    if (const ApplianceBuild& build = appliance_build(); build.foreign) {
        foreign(*build.foreign, "");
    }
    installTargetTools(KEST_TARGET_TOOLS);
}

void Sandbox::installTargetTools(const std::string& dir)
{
    // Under emulation the updater is a foreign-architecture program, and so
    // is the flash simulation it preloads: a host program it starts (dd on
    // /dev/mtdN) cannot load that library and would reach the bare device
    // file. The target's own builds of those programs stand in for the
    // host's, as they do on the appliance. The merged /bin is /usr/bin.
    if (dir.empty()) {
        return;
    }
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        installTool("/usr/bin/" + e.path().filename().string(), e.path().string());
    }
    if (ec) {
        throw std::runtime_error("target tools in " + std::string(dir) + ": " + ec.message());
    }
}

Sandbox::~Sandbox()
{
    ::close(rootFd_);
    ::umount2(root_.c_str(), MNT_DETACH);
    // The loop devices detach themselves once the last of these and of
    // the mounts on them is gone.
    for (int fd : loops_) {
        ::close(fd);
    }
    ::rmdir(root_.c_str());
}

std::string Sandbox::host(std::string_view path) const
{
    return inRoot(path, false);
}

std::string Sandbox::resolved(std::string_view path) const
{
    return inRoot(path, true);
}

std::string Sandbox::inRoot(std::string_view path, bool last) const
{
    // The components still to walk, the next one last.
    std::vector<std::string> todo;
    auto push = [&todo](std::string_view p) {
        size_t mark = todo.size();
        for (size_t at = 0; at <= p.size();) {
            size_t slash = std::min(p.find('/', at), p.size());
            if (slash > at) {
                todo.emplace_back(p.substr(at, slash - at));
            }
            at = slash + 1;
        }
        std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
    };
    push(path);
    std::string final;
    if (!last && !todo.empty() && todo.front() != "." && todo.front() != "..") {
        final = std::move(todo.front());
        todo.erase(todo.begin());
    }
    std::string at = root_;
    std::vector<size_t> ends;  // where each walked component ends in `at`, for ".."
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") {
            continue;
        }
        if (c == "..") {
            if (!ends.empty()) {
                ends.pop_back();
                at.resize(ends.empty() ? root_.size() : ends.back());
            }
            continue;
        }
        std::string next = at + "/" + c;
        struct stat st {};
        if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (++links > 40 || n <= 0 || static_cast<size_t>(n) == sizeof target) {
                throw std::runtime_error("the appliance's path " + std::string(path) +
                                         " does not resolve within it (a loop of links)");
            }
            if (target[0] == '/') {
                at = root_;
                ends.clear();
            }
            push(std::string_view(target, static_cast<size_t>(n)));
            continue;
        }
        at = std::move(next);
        ends.push_back(at.size());
    }
    if (!final.empty()) {
        at += "/" + final;
    } else if (ends.empty()) {
        at += "/";
    }
    return at;
}

int Sandbox::open(std::string_view path, int flags, mode_t mode) const
{
    std::string rel(path);
    rel.erase(0, rel.find_first_not_of('/'));
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootFd_, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) {
        // An emulator without openat2 (qemu user mode): the same walk, done
        // here; the suite's own programs run there, nobody else's.
        return ::open(resolved(path).c_str(), flags | O_CLOEXEC, mode);
    }
    return static_cast<int>(fd);
}

void Sandbox::write(std::string_view path, std::string_view content, mode_t mode)
{
    std::string h = host(path);
    fs::create_directories(fs::path(h).parent_path());
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        fail("create " + h);
    }
    if (!write_all(fd, content)) {
        ::close(fd);
        fail("write " + h);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

void Sandbox::mkdir(std::string_view path, mode_t mode)
{
    std::string h = resolved(path);
    fs::create_directories(h);
    ::chmod(h.c_str(), mode);
}

void Sandbox::symlink(std::string_view target, std::string_view path)
{
    std::string h = host(path);
    fs::create_directories(fs::path(h).parent_path());
    ::unlink(h.c_str());
    check(::symlink(std::string(target).c_str(), h.c_str()), "symlink " + h);
}

void Sandbox::plant(std::string_view path, Planted kind, std::string_view content, uid_t uid)
{
    std::string h = host(path);
    fs::create_directories(fs::path(h).parent_path());
    remove(path);
    switch (kind) {
    case Planted::File:
        write(path, content, 0644);
        break;
    case Planted::Link:
        check(::symlink(std::string(content).c_str(), h.c_str()), "symlink " + h);
        break;
    case Planted::Fifo:
        check(::mkfifo(h.c_str(), 0666), "mkfifo " + h);
        break;
    case Planted::Dir:
        check(::mkdir(h.c_str(), 0755), "mkdir " + h);
        break;
    case Planted::Socket: {
        // Bound from its own directory: a socket's path is short.
        pid_t pid = ::fork();
        if (pid == 0) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string name = fs::path(h).filename().string();
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::_exit(::chdir(fs::path(h).parent_path().c_str()) == 0 && fd >= 0 &&
                            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                        ? 0
                        : 1);
        }
        int status = -1;
        check(pid > 0 && ::waitpid(pid, &status, 0) == pid && status == 0 ? 0 : -1, "bind " + h);
        break;
    }
    }
    check(::lchown(h.c_str(), uid, uid), "lchown " + h);
}

ForeignLock::ForeignLock(const Sandbox& sb, std::string_view path, uid_t uid)
{
    int ready[2];
    if (::pipe(ready) != 0) {
        return;
    }
    std::string h = sb.host(path);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(1);
        }
        int fd = ::open(h.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            ::_exit(1);
        }
        char one = 1;
        (void)::write(ready[1], &one, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char one = 0;
    held_ = pid_ > 0 && ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
}

ForeignLock::~ForeignLock()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

PathStat Sandbox::lstat(std::string_view path) const
{
    struct stat st {};
    if (::lstat(host(path).c_str(), &st) != 0) {
        return {};
    }
    return {true, st.st_uid, st.st_mode};
}

std::string Sandbox::readLink(std::string_view path) const
{
    char buf[4096];
    ssize_t n = ::readlink(host(path).c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void Sandbox::remove(std::string_view path)
{
    std::error_code ec;
    fs::remove_all(host(path), ec);
}

bool Sandbox::exists(std::string_view path) const
{
    struct stat st {};
    return ::lstat(host(path).c_str(), &st) == 0;
}

namespace {

std::pair<std::string, std::string> parent_and_name(std::string_view path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::pair{std::string("/"), p}
                                      : std::pair{p.substr(0, slash + 1), p.substr(slash + 1)};
}

}  // namespace

void Sandbox::removeEntry(std::string_view path)
{
    auto [parent, name] = parent_and_name(path);
    int dir = open(parent, O_PATH | O_DIRECTORY);
    if (dir < 0) {
        return;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) {
        (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
    ::close(dir);
}

void Sandbox::replaceFile(std::string_view path, std::string_view content)
{
    auto [parent, name] = parent_and_name(path);
    int dir = open(parent, O_PATH | O_DIRECTORY);
    int fd = -1;
    for (int attempt = 0; dir >= 0 && fd < 0 && attempt < 8; ++attempt) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) {
            (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        }
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (dir >= 0) {
        ::close(dir);
    }
    bool written = fd >= 0 && write_all(fd, content);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        fail("write " + host(path));
    }
}

std::string Sandbox::read(std::string_view path) const
{
    // Not waiting: a FIFO a run left at the name would hold the sandbox.
    int fd = regular_only(open(path, O_RDONLY | O_NONBLOCK));
    return fd < 0 ? std::string() : slurp(fd);
}

void Sandbox::keyValues(std::string_view path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    write(path, text);
}

void Sandbox::procMounts(std::string_view content)
{
    write("/proc/mounts", content, 0444);
}

std::string Sandbox::installUpdater(std::string_view dir)
{
    std::string target = std::string(dir) + "/updater";
    write(target, slurp(appliance_build().updater), 0755);
    return target;
}

void Sandbox::fakeTool(std::string_view path, std::string_view body)
{
    std::string p(path);
    // Tools under /usr (and the merged /bin, /sbin) go into the overlay.
    std::string overlay = p;
    for (const char* d : {"/bin/", "/sbin/"}) {
        std::error_code ec;
        if (p.rfind(d, 0) == 0 && fs::is_symlink(std::string(d).substr(0, std::strlen(d) - 1), ec)) {
            overlay = "/usr" + p;
        }
    }
    if (overlay.rfind("/usr/", 0) == 0) {
        overlay = "/.usr-overlay" + overlay.substr(4);
    }
    std::string name = fs::path(p).filename().string();
    // The tool's own path may hold anything: it goes into the script quoted.
    std::string quoted = "'";
    for (char c : p) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "printf '%s %s\\n' " << quoted << " \"$*\" >> " << kToolLog << "\n"
           << "if [ -e " << kToolControl << "/hang/" << name << " ]; then sleep 3600; fi\n"
           << "if [ -e " << kToolControl << "/fail/" << name << " ]; then exit \"$(cat " << kToolControl
           << "/fail/" << name << ")\"; fi\n"
           << body << "\n";
    write(overlay, script.str(), 0755);
}

void Sandbox::failTool(std::string_view name, int exitCode)
{
    write(std::string(kToolControl) + "/fail/" + std::string(name), std::to_string(exitCode) + "\n");
}

void Sandbox::hangTool(std::string_view name)
{
    write(std::string(kToolControl) + "/hang/" + std::string(name), "");
}

void Sandbox::tmpfs(std::string_view path, size_t bytes, mode_t mode)
{
    // What the directory already holds is carried over onto the new mount.
    std::string target = host(path);
    std::string aside = host("/.tmpfs-aside");
    std::error_code ec;
    bool carry = fs::is_directory(target, ec) && !fs::is_empty(target, ec);
    if (carry) {
        fs::remove_all(aside, ec);
        fs::rename(target, aside);
    }
    mkdir(path);
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(mode & 07777));
    std::string opts = std::string("mode=") + modeText + ",size=" + std::to_string(bytes);
    check(::mount("sandbox-tmpfs", target.c_str(), "tmpfs", 0, opts.c_str()), "mount tmpfs " + target);
    if (carry) {
        fs::copy(aside, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(aside);
    }
}

void Sandbox::fill(std::string_view path, uid_t uid)
{
    std::string h = host(path);
    int fd = ::open(h.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("create " + h);
    }
    // Large pieces first, then smaller ones into what is left of the last
    // page, down to single bytes.
    std::string piece(64 * 1024, 'x');
    for (size_t size = piece.size(); size > 0; size /= 4) {
        while (::write(fd, piece.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::fchown(fd, uid, uid);
    ::close(fd);
}

void Sandbox::installTool(std::string_view path, const std::string& hostBinary)
{
    std::string p(path);
    write("/.usr-overlay" + p.substr(4), slurp(hostBinary), 0755);
}

void Sandbox::mountDevice(std::string_view device, std::string_view path)
{
    mkdir(path);
    // Its own loop device where it made one: the appliance's node could
    // have been replaced by anything.
    auto loop = loopOf_.find(std::string(device));
    std::string dev = loop != loopOf_.end() ? loop->second : resolved(device);
    std::string type = "ext4";
    // What the appliance wrote there is looked at, never run or opened as
    // a device.
    check(::mount(dev.c_str(), resolved(path).c_str(), type.c_str(), MS_NODEV | MS_NOSUID | MS_NOEXEC, nullptr),
          "mount " + dev);
}

void Sandbox::unmount(std::string_view path)
{
    check(::umount2(resolved(path).c_str(), 0), "umount " + resolved(path));
}

std::string checksumLine(const std::string& hostPath, const std::string& name)
{
    std::string bytes = slurp(hostPath);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    // A fixed sample offset (a third into the file) rather than a random
    // one: the same files always give the same list, so that two
    // appliances built alike are alike byte for byte.
    auto length = static_cast<int64_t>(bytes.size());
    int64_t offset = length + length / 3;
    int64_t sum = 0;
    int64_t size = 0;
    if (KLIBCCksumSample(hostPath.c_str(), &offset, &sum, &size) != 0) {
        throw std::runtime_error("sample of " + hostPath);
    }
    return std::to_string(crc) + " " + std::to_string(bytes.size()) + " " + name + " " + std::to_string(offset + size) +
           " " + std::to_string(sum) + "\n";
}

void Sandbox::checksumList(std::string_view dir, const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += checksumLine(host(std::string(dir) + "/" + name), name);
    }
    write(std::string(dir) + "/checksum.kest", text);
}

void Sandbox::setNetworkInstall(bool on)
{
    if (on) {
        remove("/initrd");
    } else {
        mkdir("/initrd");
    }
}

namespace {

// Runs a host tool directly (no shell: one process, not two), its output
// (standard error too) into `out` when given, else captured for the error.
void run_tool(const std::vector<std::string>& argv, const std::string& out = {})
{
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        fail("pipe for " + argv[0]);
    }
    int outFd = out.empty() ? pipeFds[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        fail("open " + out);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.empty() ? outFd : STDERR_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    std::string said;
    if (out.empty()) {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n > 0) {
                said.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(pipeFds[0]);
    }
    int status = -1;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const std::string& a : argv) {
            cmd += (cmd.empty() ? "" : " ") + a;
        }
        throw std::runtime_error("command failed: " + cmd + "\n" + said);
    }
}

}  // namespace

namespace {

// Attaches `image` to a free loop device that detaches itself when nothing
// holds it any more (autoclear): not this descriptor, not a mount. So a
// process that dies, or a mount namespace that goes, leaves none behind.
// Returns the descriptor and the device's path.
int attach_loop(const std::string& image, std::string& device)
{
    int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (file < 0 || control < 0) {
        fail("open " + std::string(file < 0 ? image : "/dev/loop-control"));
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            break;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        loop_config config{};
        config.fd = static_cast<uint32_t>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            ::close(file);
            ::close(control);
            device = path;
            return fd;
        }
        int err = errno;
        ::close(fd);
        if (err != EBUSY) {  // taken by another process between the two requests
            errno = err;
            break;
        }
    }
    int err = errno;
    ::close(file);
    ::close(control);
    errno = err;
    fail("attach a loop device to " + image);
}

}  // namespace

void Sandbox::blockDevice(std::string_view path, size_t bytes, const std::string& content)
{
    if (exists(path)) {
        return;
    }
    std::string image = host("/.images") + std::string(path);
    fs::create_directories(fs::path(image).parent_path());
    {
        std::ofstream made(image, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(image, bytes);
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
    if (!content.empty()) {
        mkfs.insert(mkfs.end(), {"-d", content});
    }
    mkfs.push_back(image);
    run_tool(mkfs);
    std::string loop;
    loops_.push_back(attach_loop(image, loop));
    loopOf_[std::string(path)] = loop;
    struct stat st {};
    check(::stat(loop.c_str(), &st), "stat " + loop);
    std::string node = host(path);
    fs::create_directories(fs::path(node).parent_path());
    ::unlink(node.c_str());
    check(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), "mknod " + node);
    allow_block_device(st.st_rdev);
}

namespace {

// A path as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        auto octal = [&field](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

bool Sandbox::mounted(std::string_view path) const
{
    std::vector<std::string> all = mountPoints();
    return std::find(all.begin(), all.end(), host(path)) != all.end();
}

std::vector<std::string> Sandbox::mountPoints() const
{
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, rootField, mountPoint;
        fields >> id >> parent >> dev >> rootField >> mountPoint;
        mountPoint = unescaped(mountPoint);
        if (mountPoint.rfind(root_ + "/", 0) == 0) {
            out.push_back(mountPoint);
        }
    }
    return out;
}

void Sandbox::powerCut(const std::vector<std::string>& before)
{
    std::vector<std::string> now = mountPoints();
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
        if (std::find(before.begin(), before.end(), *it) == before.end() &&
            std::find(systemMounts_.begin(), systemMounts_.end(), *it) == systemMounts_.end()) {
            ::umount2(it->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    remove("/tmp/update.progress");
    remove("/tmp/update.message");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(resolved("/run"), ec)) {
        if (e.path().filename().string().rfind("kestupdater.", 0) == 0) {
            fs::remove_all(e.path(), ec);
        }
    }
}

void Sandbox::bindReadOnly(const std::string& source, const std::string& target)
{
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind " + source);
    check(::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
          "read-only " + target);
}

void Sandbox::mountSystem()
{
    if (systemMounted_) {
        return;
    }
    std::string lower = host("/.usr-overlay") + ":/usr";
    std::string opts = "lowerdir=" + lower;
    unsigned long usrFlags = MS_RDONLY;
    if (writableUsr_) {
        // What the test wrote under /usr so far becomes the writable layer.
        fs::rename(host("/usr"), host("/.usr-upper"));
        mkdir("/usr");
        mkdir("/.usr-work");
        opts += ",upperdir=" + host("/.usr-upper") + ",workdir=" + host("/.usr-work");
        usrFlags = 0;
    }
    check(::mount("sandbox-usr", host("/usr").c_str(), "overlay", usrFlags, opts.c_str()), "overlay /usr");
    for (const char* d : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (!fs::is_symlink(d, ec) && fs::is_directory(d, ec)) {
            bindReadOnly(d, host(d));
        }
    }
    // The machine's own device nodes: read-only binds, so that their modes,
    // owners and attributes stay the machine's (their devices still read
    // and write).
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/full"}) {
        bindReadOnly(dev, host(dev));
    }
    // Processes only: the rest of a procfs is the machine's (its kernel's
    // settings, sysrq, the core pattern it runs on a crash).
    check(::mount("proc", host("/proc/.host").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid"),
          "mount proc");
    systemMounted_ = true;
    systemMounts_ = mountPoints();
}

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
            // Nothing of the test's own reaches the program: the budget is
            // all its own.
            struct rlimit rl {};
            rlim_t open = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
            for (rlim_t fd = 3; fd < open; ++fd) {
                ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            }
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
        removeEntry("/sim/cut/held");
        replaceFile("/sim/cut/hold", opts.holdAt + "\n");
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
            replaceFile("/sim/victim", std::to_string(pid));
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
            std::string p = read("/tmp/update.progress");
            if (!p.empty() && p != lastProgress) {
                lastProgress = p;
                opts.onProgress(p);
            }
        }
        // After the progress: the record the run is held at has been seen.
        if (opts.onHold && exists("/sim/cut/hold") && exists("/sim/cut/held")) {
            opts.onHold();
            removeEntry("/sim/cut/hold");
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
        removeEntry("/sim/cut/hold");  // a run that never showed the record holds no later one
    }
    ::close(logFd);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    removeEntry("/dev/log");
    removeEntry("/proc/" + std::to_string(pid));

    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.progress = read("/tmp/update.progress");
    result.message = read("/tmp/update.message");
    result.updateLog = read("/var/log/kestupdate.log");
    std::istringstream calls(read(kToolLog));
    for (std::string line; std::getline(calls, line);) {
        result.toolCalls.push_back(line);
    }
    return result;
}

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
    sb.installTool("/usr/bin/cksum", KEST_CKSUM_BINARY);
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

namespace {

void put_le32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

}  // namespace

void Sandbox::flash(const FlashLayout& layout)
{
    std::string chip;
    std::string table;
    std::string procMtd = "dev:    size   erasesize  name\n";
    std::vector<uint32_t> offsets;
    uint32_t next = 0;
    for (const FlashPart& p : layout.parts) {
        uint32_t base = p.base.value_or(next);
        offsets.push_back(base);
        next = base + p.size;
        if (chip.size() < next) {
            chip.resize(next, static_cast<char>(0xFF));  // a gap between partitions is erased flash
        }
        std::string content = p.image.substr(0, p.size);
        content.resize(p.size, static_cast<char>(0xFF));
        chip.replace(base, p.size, content);
    }
    // The FIS directory: one 256-byte entry per partition, then erased flash.
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        if (layout.parts[i].name != "FIS directory") {
            continue;
        }
        std::string dir(layout.parts[i].size, static_cast<char>(0xFF));
        for (size_t k = 0; k < layout.parts.size(); ++k) {
            std::string e(256, '\0');
            std::memcpy(e.data(), layout.parts[k].name.c_str(), std::min<size_t>(15, layout.parts[k].name.size()));
            put_le32(e, 16, offsets[k]);
            put_le32(e, 24, layout.parts[k].size);
            put_le32(e, 32, static_cast<uint32_t>(std::min<size_t>(layout.parts[k].image.size(), layout.parts[k].size)));
            dir.replace(k * 256, 256, e);
        }
        chip.replace(offsets[i], dir.size(), dir);
    }
    write("/sim/flash.img", chip, 0600);
    write("/sim/erasesize", std::to_string(layout.eraseSize));
    write("/sim/faults", "");
    mkdir("/sim/count");
    // Newest first in a listing: mtd0 is made last so that lookups meet it first.
    for (size_t i = layout.parts.size(); i-- > 0;) {
        const FlashPart& p = layout.parts[i];
        table = std::to_string(i) + " " + std::to_string(offsets[i]) + " " + std::to_string(p.size) +
                (layout.locked ? " 1\n" : " 0\n") + table;
        write("/sys/class/mtd/mtd" + std::to_string(i) + "/name", p.name + "\n");
        write("/dev/mtd" + std::to_string(i), "", 0600);
    }
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, layout.parts[i].size, layout.eraseSize,
                      layout.parts[i].name.c_str());
        procMtd += line;
    }
    write("/sim/mtd.tab", table);
    write("/proc/mtd", procMtd, 0444);
    installLibrary("libmtdsim.so", &SimLibraries::mtdsim);
    flash_ = true;
}

void Sandbox::flashFault(const std::string& op, const std::string& device, int nth)
{
    flashFault(op, device, std::to_string(nth));
}

void Sandbox::flashFault(const std::string& op, const std::string& device, const std::string& nth)
{
    std::string faults = read("/sim/faults");
    write("/sim/faults", faults + op + " " + device + " " + nth + "\n");
}

void Sandbox::clearFlashFaults()
{
    write("/sim/faults", "");
    remove("/sim/count");
    mkdir("/sim/count");
}

std::string Sandbox::flashState() const
{
    // Content and geometry; lock bits are volatile and not part of it.
    std::istringstream table(read("/sim/mtd.tab"));
    std::string geometry;
    int number = 0;
    unsigned long long offset = 0;
    unsigned long long size = 0;
    int locked = 0;
    while (table >> number >> offset >> size >> locked) {
        geometry += std::to_string(number) + " " + std::to_string(offset) + " " + std::to_string(size) + "\n";
    }
    return read("/sim/flash.img") + "\n--\n" + geometry;
}

std::string Sandbox::flashPartition(int n) const
{
    std::istringstream table(read("/sim/mtd.tab"));
    int number = 0;
    unsigned long long offset = 0;
    unsigned long long size = 0;
    int locked = 0;
    while (table >> number >> offset >> size >> locked) {
        if (number == n) {
            return read("/sim/flash.img").substr(offset, size);
        }
    }
    return {};
}

std::string Sandbox::flashCalls() const
{
    return read("/sim/calls.log");
}

SimLibraries native_libraries()
{
#if defined(__x86_64__)
    const char* platform = "x86_64";
#elif defined(__aarch64__)
    const char* platform = "aarch64";
#else
#error "no simulation libraries for this architecture"
#endif
    return {platform, KEST_MTDSIM_LIBRARY, KEST_CUT_LIBRARY};
}

std::string machine_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() < 20 || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        return {};
    }
    unsigned machine = head[18] | (head[19] << 8);
    if (machine == EM_X86_64) {
        return "x86_64";
    }
    if (machine == EM_AARCH64) {
        return "aarch64";
    }
    return "machine " + std::to_string(machine);
}

const ApplianceBuild& appliance_build()
{
    static const ApplianceBuild build = [] {
        const char* dir = std::getenv("KEST_APPLIANCE_BUILD");
        if (dir == nullptr || *dir == '\0') {
            return ApplianceBuild{KEST_UPDATER_BINARY, std::nullopt, ""};
        }
        std::string d(dir);
        ApplianceBuild b{d + "/updater/updater", std::nullopt, ""};
        std::string platform = machine_of(b.updater);
        if (platform.empty()) {
            throw std::runtime_error("KEST_APPLIANCE_BUILD=" + d + ": " + b.updater + " is no program");
        }
        if (platform != "x86_64" && platform != "aarch64") {
            throw std::runtime_error(b.updater + ": " + platform + ", which the sandbox has no simulation for");
        }
        if (platform != native_libraries().platform) {
            b.foreign = SimLibraries{platform, d + "/sim/libkestmtdsim.so", d + "/sim/libkestcut.so"};
            for (const std::string& need : {b.foreign->mtdsim, b.foreign->cut}) {
                if (!fs::exists(need)) {
                    throw std::runtime_error("KEST_APPLIANCE_BUILD=" + d + ": " + need + " is missing");
                }
            }
        } else if (fs::exists(d + "/sim/kest-rehearse")) {
            b.rehearse = d + "/sim/kest-rehearse";
        }
        return b;
    }();
    return build;
}

void Sandbox::foreign(const SimLibraries& libraries, const std::string& targetTools)
{
    libraries_.push_back(libraries);
    installTargetTools(targetTools);
    // What is already installed for the other architectures, this one gets too.
    if (flash_) {
        installLibrary("libmtdsim.so", &SimLibraries::mtdsim);
    }
    if (exists("/etc/ld.so.preload")) {
        installLibrary("libkestcut.so", &SimLibraries::cut);
    }
}

void Sandbox::installLibrary(const std::string& name, std::string SimLibraries::*which)
{
    for (const SimLibraries& l : libraries_) {
        installTool("/usr/lib/kest-sim/" + l.platform + "/" + name, l.*which);
    }
}

void Sandbox::powerCuts()
{
    installLibrary("libkestcut.so", &SimLibraries::cut);
    write("/etc/ld.so.preload", "/usr/lib/kest-sim/$PLATFORM/libkestcut.so\n");
    mkdir("/sim/cut");
    cutOff();
}

void Sandbox::preload(const std::string& name, const std::map<std::string, std::string>& byPlatform)
{
    for (const auto& [platform, library] : byPlatform) {
        installTool("/usr/lib/kest-sim/" + platform + "/" + name, library);
    }
    write("/etc/ld.so.preload", "/usr/lib/kest-sim/$PLATFORM/" + name + "\n" + read("/etc/ld.so.preload"));
}

void Sandbox::cutPlan(const kestsim::CutPlan& plan)
{
    write(state::kCutPlan, kestsim::cut_plan_text(plan));
    // The flash simulation is told apart, in its own file.
    write(state::kCallsWrites, plan.mode == kestsim::CutPlan::Mode::Record ? "1\n" : "");
    if (plan.mode == kestsim::CutPlan::Mode::Kill || plan.mode == kestsim::CutPlan::Mode::Fail) {
        write(state::kCutCount, "0");
    }
    if (plan.mode != kestsim::CutPlan::Mode::Off) {
        write(state::kCutLog, "");
    }
}

void Sandbox::cutRecord()
{
    cutPlan({kestsim::CutPlan::Mode::Record});
    write(state::kCalls, "");
}

void Sandbox::cutAt(const std::string& op, long nth, const std::string& key)
{
    cutPlan({kestsim::CutPlan::Mode::Kill, op, nth, key});
}

void Sandbox::failAt(const std::string& op, long nth, const std::string& key)
{
    cutPlan({kestsim::CutPlan::Mode::Fail, op, nth, key});
}

void Sandbox::cutOff()
{
    cutPlan({});
}

std::string Sandbox::cutLog() const
{
    return read("/sim/cut/log");
}

void Sandbox::processLimit(const std::string& record, std::chrono::milliseconds hold)
{
    if (!exists("/etc/ld.so.preload")) {
        powerCuts();
    }
    remove("/sim/cut/nproc.seen");
    remove("/sim/cut/nproc.full");
    write("/sim/cut/nproc", record + "\n" + std::to_string(hold.count()) + "\n");
}

bool write_all(int fd, std::string_view content)
{
    for (size_t at = 0; at < content.size();) {
        ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

int regular_only(int fd)
{
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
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

FlashLayout applianceFlash(uint32_t eraseSize)
{
    constexpr uint32_t KiB = 1024;
    FlashLayout f;
    f.eraseSize = eraseSize;
    f.parts = {
        {"RedBoot", 256 * KiB, bytes(100 * KiB, 1)},
        {"zImage", 1024 * KiB, bytes(600 * KiB, 2)},
        {"rd.gz", 1024 * KiB, bytes(700 * KiB, 3)},
        {"vendor", 64 * KiB, bytes(1 * KiB, 4)},
        {"RedBoot Config", 64 * KiB, bytes(4 * KiB, 5)},
        {"FIS directory", 64 * KiB, ""},
    };
    return f;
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
#ifdef KEST_SANDBOX_CACHE
    cached = std::string(KEST_SANDBOX_CACHE) + "/root-" + std::to_string(rootBytes) + "-" + std::to_string(build);
    std::ifstream in(cached + ".size");
    if (in >> root.tarBytes && root.tarBytes > 0) {
        root.xz = slurp(cached + ".xz");
    }
#endif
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
