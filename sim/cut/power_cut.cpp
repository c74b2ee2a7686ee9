// Power cuts at every file-system change, for the sandbox. The sandbox lists
// this library in its own /etc/ld.so.preload, so that it reaches the
// updater and every program the updater starts, those started with a
// cleared environment too. Just before each creating or writing open, each
// rename, link, unlink, mkdir or rmdir, truncate, sync and mount it either
// records the change, or, at the chosen one, ends the whole run at once as
// a power cut would (base/kill_run.hpp). Being in every program, it also
// stands for a process table that runs full part way: from a chosen
// progress record on, every new process fails as at a pids limit.
//
// It stands on the floor alone (sim/base/). What it is told to do, and
// its log, are its own files (sim/format/cut_plan.hpp, cut_log.hpp). A key
// is the changed path with the random part of temporary names
// ("checksum.kest.a8Fz01") written as "XXXXXX", so that the same step of
// two runs has the same key. Changes of the simulation itself (/sim, /dev,
// /proc, the fake tools' log) are not the run's and are passed over.
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/kill_run.hpp"
#include "base/raw.hpp"
#include "base/real.hpp"
#include "format/cut_log.hpp"
#include "format/cut_plan.hpp"
#include "format/state.hpp"

namespace {

using kestsim::CutPlan;
using kestsim::real;
namespace raw = kestsim::raw;
namespace state = kestsim::state;

// Read once per process: a plan is set before the run starts.
const CutPlan& plan()
{
    static const CutPlan p = [] {
        char text[4096];
        raw::read_small(state::kCutPlan, text, sizeof text);
        return kestsim::parse_cut_plan(text);
    }();
    return p;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The absolute form of `path` as seen from `dirfd`.
std::string resolve(int dirfd, const char* path)
{
    if (path == nullptr) {
        return {};
    }
    std::string base;
    if (path[0] != '/') {
        char buf[4096];
        if (dirfd == AT_FDCWD) {
            if (::getcwd(buf, sizeof buf) == nullptr) {
                return path;
            }
            base = buf;
        } else {
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = ::readlink(link, buf, sizeof buf - 1);
            if (n <= 0) {
                return path;
            }
            base.assign(buf, static_cast<size_t>(n));
        }
    }
    std::string joined = base.empty() ? std::string(path) : base + "/" + path;
    // "//", "/./" and a trailing "/." say nothing about the file.
    std::string out;
    size_t at = 0;
    while (at < joined.size()) {
        size_t end = joined.find('/', at);
        std::string part = joined.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? joined.size() : end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

std::string path_of_fd(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    std::string p(buf, static_cast<size_t>(n));
    const char* gone = " (deleted)";
    if (p.size() > std::strlen(gone) && p.compare(p.size() - std::strlen(gone), std::string::npos, gone) == 0) {
        p.resize(p.size() - std::strlen(gone));
    }
    return p;
}

bool random_suffix(const std::string& part, size_t dot)
{
    if (dot == std::string::npos || dot == 0 || part.size() - dot - 1 != 6) {
        return false;
    }
    for (size_t i = dot + 1; i < part.size(); ++i) {
        char c = part[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

std::string key_of(const std::string& path)
{
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? path.size() : end + 1;
        size_t dot = part.rfind('.');
        if (random_suffix(part, dot)) {
            part = part.substr(0, dot + 1) + "XXXXXX";
        }
        if (!part.empty()) {
            out += "/" + part;
        }
    }
    return out.empty() ? "/" : out;
}

bool simulation_path(const std::string& path)
{
    return starts_with(path, "/sim/") || starts_with(path, "/proc/") || starts_with(path, "/dev/") ||
           starts_with(path, "/sys/") || starts_with(path, "/fake/") || path == "/var/log/fake-tools.log";
}

void append(const char* path, const std::string& text)
{
    (void)raw::write_file(path, text, O_APPEND, 0600);
}

long monotonic_ms()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Creates `path` holding `text` unless it exists: the first process to get
// there decides for all.
void create_once(const char* path, const std::string& text)
{
    (void)raw::write_file(path, text, O_EXCL);
}

// Whether the progress file's record begins with the `n` bytes of `record`.
bool progress_shows(const char* record, size_t n)
{
    char progress[32];
    raw::read_small(state::kProgress, progress, sizeof progress);
    return std::strncmp(progress, record, n) == 0;
}

// Holds this process while the test acts at the record it waits for: what
// the test does then (fill a file system...) lands between two steps of
// the run, however busy the machine, instead of whenever the test's poll
// of the progress file happens to come. A hold is set before the run, so a
// process that found none never looks again.
void hold_at_record()
{
    static bool none = false;
    if (none) {
        return;
    }
    int saved = errno;
    char text[64];
    if (raw::read_small(state::kHold, text, sizeof text) == 0) {
        none = true;
        errno = saved;
        return;
    }
    std::string record = kestsim::parse_hold(text);
    if (progress_shows(record.c_str(), record.size())) {
        create_once(state::kHeld, std::to_string(::getpid()));
        // The test gives the run back within its own timeout; this bound
        // only keeps a test that died from leaving the run stuck for good.
        for (long waited = 0; waited < 120000 && raw::read_small(state::kHold, text, sizeof text) > 0; ++waited) {
            ::usleep(1000);
        }
    }
    errno = saved;
}

using kestsim::TablePlan;

TablePlan table_plan()
{
    char text[256];
    if (raw::read_small(state::kNproc, text, sizeof text) == 0) {
        return {};
    }
    return kestsim::parse_table_plan(text);
}

// Notes whether the progress file shows the chosen record now: at every
// fork, and before every writing open of the file, which is about to
// replace the record it holds.
bool record_seen(const TablePlan& p)
{
    char flag[8];
    if (raw::read_small(state::kNprocSeen, flag, sizeof flag) > 0) {
        return true;
    }
    if (!progress_shows(p.record.c_str(), p.record.size())) {
        return false;
    }
    create_once(state::kNprocSeen, "1");
    return true;
}

// Whether the process table is full for the fork about to be made.
bool table_full()
{
    hold_at_record();
    TablePlan p = table_plan();
    if (!p.active) {
        return false;
    }
    char since[32];
    if (raw::read_small(state::kNprocFull, since, sizeof since) == 0) {
        if (!record_seen(p)) {
            return false;
        }
        create_once(state::kNprocFull, std::to_string(monotonic_ms()));
        raw::read_small(state::kNprocFull, since, sizeof since);
    }
    return p.hold < 0 || monotonic_ms() - std::strtol(since, nullptr, 10) < p.hold;
}

// One change, about to be made. `path` is absolute; `from` names the source
// of a rename or link. True when the change is to fail (errno set).
bool change(const char* op, const std::string& path, const std::string& from = {})
{
    hold_at_record();
    if (path == state::kProgress) {
        TablePlan t = table_plan();
        if (t.active) {
            (void)record_seen(t);
        }
    }
    const CutPlan& p = plan();
    if (p.mode == CutPlan::Mode::Off || path.empty() || simulation_path(path)) {
        return false;
    }
    int saved = errno;
    std::string key = key_of(path);
    if (p.mode == CutPlan::Mode::Record) {
        static raw::AppendLog log(state::kCutLog);
        log.write(kestsim::change_line(::getpid(), op, key, path, from, kestsim::stamp_now()));
    } else if (p.op == op && p.key == key) {
        long seen = 0;
        {
            raw::FileLock lock(state::kCutLock);
            char text[32];
            raw::read_small(state::kCutCount, text, sizeof text);
            seen = std::strtol(text, nullptr, 10) + 1;
            (void)raw::write_file(state::kCutCount, std::to_string(seen), O_TRUNC, 0600);
        }
        if (seen == p.nth && p.mode == CutPlan::Mode::Fail) {
            append(state::kCutLog, kestsim::change_line(::getpid(), "failed", key, path, ""));
            errno = EIO;
            return true;
        }
        if (seen == p.nth) {
            append(state::kCutLog, kestsim::change_line(::getpid(), "killed", key, path, ""));
            kestsim::kill_run();
        }
    }
    errno = saved;
    return false;
}

bool writes(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

bool writes(const char* mode)
{
    return mode != nullptr && std::strpbrk(mode, "wa+") != nullptr;
}

}  // namespace

extern "C" {

pid_t fork()
{
    if (table_full()) {
        errno = EAGAIN;
        return -1;
    }
    return real<pid_t (*)()>("fork")();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    if (table_full()) {
        return EAGAIN;
    }
    return real<decltype(&posix_spawn)>("posix_spawn")(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    if (table_full()) {
        return EAGAIN;
    }
    return real<decltype(&posix_spawnp)>("posix_spawnp")(pid, file, actions, attr, argv, envp);
}

#define CUT_OPEN(name)                                                           \
    int name(const char* path, int flags, ...)                                   \
    {                                                                            \
        KESTSIM_OPEN_MODE(flags);                                                \
        if (writes(flags)) {                                                     \
            change("open", resolve(AT_FDCWD, path));                             \
        }                                                                        \
        return real<int (*)(const char*, int, ...)>(#name)(path, flags, mode);   \
    }

#define CUT_OPENAT(name)                                                                 \
    int name(int dirfd, const char* path, int flags, ...)                                \
    {                                                                                    \
        KESTSIM_OPEN_MODE(flags);                                                        \
        if (writes(flags)) {                                                             \
            change("open", resolve(dirfd, path));                                        \
        }                                                                                \
        return real<int (*)(int, const char*, int, ...)>(#name)(dirfd, path, flags, mode); \
    }

CUT_OPEN(open)
CUT_OPEN(open64)
CUT_OPENAT(openat)
CUT_OPENAT(openat64)

// The fortified entries and creat are stand-ins of their own, passed on to
// the C library's of the same name: reaching another library's open
// instead would make this one a part of that one.
#define CUT_OPEN_2(name)                                                 \
    int name(const char* path, int flags)                                \
    {                                                                    \
        if (writes(flags)) {                                             \
            change("open", resolve(AT_FDCWD, path));                     \
        }                                                                \
        return real<int (*)(const char*, int)>(#name)(path, flags);      \
    }

#define CUT_OPENAT_2(name)                                                   \
    int name(int dirfd, const char* path, int flags)                         \
    {                                                                        \
        if (writes(flags)) {                                                 \
            change("open", resolve(dirfd, path));                            \
        }                                                                    \
        return real<int (*)(int, const char*, int)>(#name)(dirfd, path, flags); \
    }

CUT_OPEN_2(__open_2)
CUT_OPEN_2(__open64_2)
CUT_OPENAT_2(__openat_2)
CUT_OPENAT_2(__openat64_2)

int creat(const char* path, mode_t mode)
{
    change("open", resolve(AT_FDCWD, path));
    return real<int (*)(const char*, mode_t)>("creat")(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    change("open", resolve(AT_FDCWD, path));
    return real<int (*)(const char*, mode_t)>("creat64")(path, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    if (writes(mode)) {
        change("open", resolve(AT_FDCWD, path));
    }
    return real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (writes(mode)) {
        change("open", resolve(AT_FDCWD, path));
    }
    return real<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    if (path != nullptr && writes(mode)) {
        change("open", resolve(AT_FDCWD, path));
    }
    return real<FILE* (*)(const char*, const char*, FILE*)>("freopen")(path, mode, stream);
}

#define CUT_TEMP(name, ...)                                             \
    {                                                                   \
        change("open", resolve(AT_FDCWD, tmpl));                        \
        return real<decltype(&name)>(#name)(__VA_ARGS__);               \
    }

int mkstemp(char* tmpl) CUT_TEMP(mkstemp, tmpl)
int mkstemp64(char* tmpl) CUT_TEMP(mkstemp64, tmpl)
int mkostemp(char* tmpl, int flags) CUT_TEMP(mkostemp, tmpl, flags)
int mkostemp64(char* tmpl, int flags) CUT_TEMP(mkostemp64, tmpl, flags)
int mkstemps(char* tmpl, int suffix) CUT_TEMP(mkstemps, tmpl, suffix)
int mkostemps(char* tmpl, int suffix, int flags) CUT_TEMP(mkostemps, tmpl, suffix, flags)

char* mkdtemp(char* tmpl)
{
    change("mkdir", resolve(AT_FDCWD, tmpl));
    return real<char* (*)(char*)>("mkdtemp")(tmpl);
}

int rename(const char* from, const char* to)
{
    if (change("rename", resolve(AT_FDCWD, to), resolve(AT_FDCWD, from))) {
        return -1;
    }
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to)
{
    if (change("rename", resolve(tofd, to), resolve(fromfd, from))) {
        return -1;
    }
    return real<int (*)(int, const char*, int, const char*)>("renameat")(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags)
{
    if (change("rename", resolve(tofd, to), resolve(fromfd, from))) {
        return -1;
    }
    return real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(fromfd, from, tofd, to,
                                                                                       flags);
}

int link(const char* from, const char* to)
{
    change("link", resolve(AT_FDCWD, to), resolve(AT_FDCWD, from));
    return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags)
{
    change("link", resolve(tofd, to), resolve(fromfd, from));
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromfd, from, tofd, to, flags);
}

int symlink(const char* target, const char* to)
{
    change("link", resolve(AT_FDCWD, to), target);
    return real<int (*)(const char*, const char*)>("symlink")(target, to);
}

int symlinkat(const char* target, int tofd, const char* to)
{
    change("link", resolve(tofd, to), target);
    return real<int (*)(const char*, int, const char*)>("symlinkat")(target, tofd, to);
}

int unlink(const char* path)
{
    if (change("unlink", resolve(AT_FDCWD, path))) {
        return -1;
    }
    return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    if (change((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", resolve(dirfd, path))) {
        return -1;
    }
    return real<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int remove(const char* path)
{
    struct stat st {};
    bool dir = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    if (change(dir ? "rmdir" : "unlink", resolve(AT_FDCWD, path))) {
        return -1;
    }
    return real<int (*)(const char*)>("remove")(path);
}

int rmdir(const char* path)
{
    if (change("rmdir", resolve(AT_FDCWD, path))) {
        return -1;
    }
    return real<int (*)(const char*)>("rmdir")(path);
}

int mkdir(const char* path, mode_t mode)
{
    change("mkdir", resolve(AT_FDCWD, path));
    return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    change("mkdir", resolve(dirfd, path));
    return real<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

int truncate(const char* path, off_t length)
{
    change("truncate", resolve(AT_FDCWD, path));
    return real<int (*)(const char*, off_t)>("truncate")(path, length);
}

int truncate64(const char* path, off64_t length)
{
    change("truncate", resolve(AT_FDCWD, path));
    return real<int (*)(const char*, off64_t)>("truncate64")(path, length);
}

int ftruncate(int fd, off_t length)
{
    change("truncate", path_of_fd(fd));
    return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    change("truncate", path_of_fd(fd));
    return real<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int fsync(int fd)
{
    if (change("fsync", path_of_fd(fd))) {
        return -1;
    }
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    if (change("fsync", path_of_fd(fd))) {
        return -1;
    }
    return real<int (*)(int)>("fdatasync")(fd);
}

int syncfs(int fd)
{
    change("sync", path_of_fd(fd));
    return real<int (*)(int)>("syncfs")(fd);
}

void sync()
{
    change("sync", "/");
    real<void (*)()>("sync")();
}

int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    change("mount", resolve(AT_FDCWD, target));
    return real<int (*)(const char*, const char*, const char*, unsigned long, const void*)>("mount")(
        source, target, type, flags, data);
}

int umount(const char* target)
{
    change("umount", resolve(AT_FDCWD, target));
    return real<int (*)(const char*)>("umount")(target);
}

int umount2(const char* target, int flags)
{
    change("umount", resolve(AT_FDCWD, target));
    return real<int (*)(const char*, int)>("umount2")(target, flags);
}

}  // extern "C"
