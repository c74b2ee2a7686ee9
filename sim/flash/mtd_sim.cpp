// A simulated MTD flash for the sandbox, loaded with LD_PRELOAD into the
// updater and the tools it starts (dd, cksum). It stands where the
// appliance kernel would: opening /dev/mtdN gives a window onto one flash
// image file, and the MTD requests (geometry, erase, lock, unlock, the
// appliance's partition geometry and FIS entry requests) and the MTD driver
// buffer call act on that image. The updater's own code is unchanged: it
// makes the same calls it makes on the appliance.
//
// State lives in files of the sandbox, shared by every process:
//   /sim/flash.img   the whole chip
//   /sim/mtd.tab     one line per device: "N offset size locked"
//   /sim/erasesize   the erase block size
//   /sim/faults      lines "op device nth": the nth call of op on the device
//                    ("*" for any) fails; nth 0 is every call, "n+" the nth
//                    and every later one, "a-b" calls a to b; ops: erase
//                    write unlock lock info geometry fis readfail corrupt
//                    short reserve release, verifycorrupt (reads by a
//                    process that wrote the device: the read-back check),
//                    hang (a write that never returns), and kill-erase
//                    kill-write kill-geometry kill-fis kill-read kill-ddread
//                    (the whole run dies by SIGKILL just before that
//                    request, as at a power cut; ddread: a read by dd),
//                    tear-fis (the run dies inside the FIS entry request,
//                    after the directory's first block was erased)
//   /sim/victim      the pid of the run the sandbox started
//   /sim/count/      call counters, one file per op and device
//   /sim/calls.log   one line per request, for the tests to read; while the
//                    power-cut library records a run, also one per write
//                    ("write N") and per read by dd ("ddread N")
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kill_run.hpp"

namespace {

constexpr const char* kChip = "/sim/flash.img";
constexpr const char* kTable = "/sim/mtd.tab";

// Request numbers, written out as the kernel defines them.
constexpr unsigned long kGetInfo = 0x80204D01;
constexpr unsigned long kErase = 0x40084D02;
constexpr unsigned long kLock = 0x40084D05;
constexpr unsigned long kUnlock = 0x40084D06;
constexpr unsigned long kGeometry = 0x40084D16;
constexpr unsigned long kFisEntry = 0x401C4D17;
constexpr long kBufferCall = 405;

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using open_t = int (*)(const char*, int, ...);
using openat_t = int (*)(int, const char*, int, ...);
using close_t = int (*)(int);
using read_t = ssize_t (*)(int, void*, size_t);
using write_t = ssize_t (*)(int, const void*, size_t);
using lseek_t = off_t (*)(int, off_t, int);
using ioctl_t = int (*)(int, unsigned long, ...);
using fstat_t = int (*)(int, struct stat*);
using ftruncate_t = int (*)(int, off_t);
using dup_t = int (*)(int);
using dup2_t = int (*)(int, int);
using dup3_t = int (*)(int, int, int);
using syscall_t = long (*)(long, ...);

struct Device {
    int number = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool locked = false;
};

struct Tracked {
    int number = -1;  // -1: not an MTD descriptor
    off_t pos = 0;
};

std::mutex gMutex;
std::vector<Tracked> gFds(4096);
// Devices this process has written: its reads of them are read-back checks.
std::vector<bool> gWritten(64);

Tracked* tracked(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= gFds.size() || gFds[fd].number < 0) {
        return nullptr;
    }
    return &gFds[fd];
}

// Serialises the processes that share the state files.
class StateLock {
public:
    StateLock() : fd_(real<open_t>("open")("/sim/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) { ::flock(fd_, LOCK_EX); }
    ~StateLock()
    {
        ::flock(fd_, LOCK_UN);
        real<close_t>("close")(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

std::string read_file(const char* path)
{
    std::string out;
    int fd = real<open_t>("open")(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = real<read_t>("read")(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    real<close_t>("close")(fd);
    return out;
}

void write_file(const char* path, const std::string& text, bool append = false)
{
    int fd = real<open_t>("open")(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
        return;
    }
    (void)real<write_t>("write")(fd, text.data(), text.size());
    real<close_t>("close")(fd);
}

// The table as last read, kept while the file is unchanged: reads and
// writes of image data look it up on every call.
struct TableCache {
    struct timespec mtime {};
    off_t size = -1;
    std::vector<Device> devices;
};
TableCache gTable;

std::vector<Device> parse_table(const std::string& text);

std::vector<Device> load_table()
{
    struct stat st {};
    if (::stat(kTable, &st) == 0 && st.st_size == gTable.size && st.st_mtim.tv_sec == gTable.mtime.tv_sec &&
        st.st_mtim.tv_nsec == gTable.mtime.tv_nsec) {
        return gTable.devices;
    }
    gTable.devices = parse_table(read_file(kTable));
    gTable.size = st.st_size;
    gTable.mtime = st.st_mtim;
    return gTable.devices;
}

std::vector<Device> parse_table(const std::string& text)
{
    std::vector<Device> devices;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        Device d;
        unsigned long long off = 0;
        unsigned long long size = 0;
        int locked = 0;
        if (std::sscanf(line.c_str(), "%d %llu %llu %d", &d.number, &off, &size, &locked) == 4) {
            d.offset = off;
            d.size = size;
            d.locked = locked != 0;
            devices.push_back(d);
        }
    }
    return devices;
}

void save_table(const std::vector<Device>& devices)
{
    gTable.size = -1;
    std::string text;
    for (const Device& d : devices) {
        text += std::to_string(d.number) + " " + std::to_string(d.offset) + " " + std::to_string(d.size) + " " +
                (d.locked ? "1" : "0") + "\n";
    }
    write_file(kTable, text);
}

Device* find(std::vector<Device>& devices, int number)
{
    for (Device& d : devices) {
        if (d.number == number) {
            return &d;
        }
    }
    return nullptr;
}

uint32_t erase_size()
{
    return static_cast<uint32_t>(std::strtoul(read_file("/sim/erasesize").c_str(), nullptr, 10));
}

void log_call(const std::string& line)
{
    static kestsim::AppendLog calls("/sim/calls.log");
    calls.write(line + "\n");
}

// While the power-cut library records a run (see sim/cut/power_cut.cpp),
// writes and the backup's reads are logged too: the power-cut sweep
// counts them.
bool recording()
{
    static const int on = read_file("/sim/cut/plan").rfind("record", 0) == 0 ? 1 : 0;
    return on == 1;
}

bool faults_set()
{
    struct stat st {};
    return ::stat("/sim/faults", &st) == 0 && st.st_size > 0;
}

// Counts this call of `op` on `device` and tells whether a fault is set for
// it. Without any fault set nothing is counted.
bool fault(const char* op, int device)
{
    if (!faults_set()) {
        return false;
    }
    // Only the operations a fault names are counted.
    std::string named = "\n" + read_file("/sim/faults");
    if (named.find("\n" + std::string(op) + " ") == std::string::npos) {
        return false;
    }
    auto bump = [](const std::string& name) {
        std::string path = "/sim/count/" + name;
        long n = std::strtol(read_file(path.c_str()).c_str(), nullptr, 10) + 1;
        write_file(path.c_str(), std::to_string(n));
        return n;
    };
    long mine = bump(std::string(op) + "." + std::to_string(device));
    long any = bump(std::string(op) + ".any");
    std::string faults = read_file("/sim/faults");
    size_t at = 0;
    while (at < faults.size()) {
        size_t end = faults.find('\n', at);
        std::string line = faults.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? faults.size() : end + 1;
        char fop[32] = {};
        char fdev[16] = {};
        char fnth[32] = {};
        if (std::sscanf(line.c_str(), "%31s %15s %31s", fop, fdev, fnth) != 3 || std::strcmp(fop, op) != 0) {
            continue;
        }
        bool anyDevice = std::strcmp(fdev, "*") == 0;
        if (!anyDevice && std::atoi(fdev) != device) {
            continue;
        }
        long count = anyDevice ? any : mine;
        char* rest = nullptr;
        long first = std::strtol(fnth, &rest, 10);
        long last = first;
        if (*rest == '+') {
            last = LONG_MAX;
        } else if (*rest == '-') {
            last = std::strtol(rest + 1, nullptr, 10);
        }
        if (first == 0 || (count >= first && count <= last)) {  // 0: every call
            return true;
        }
    }
    return false;
}

// A power cut at this instruction: the run the sandbox started, every
// process below it and this process die at once.
[[noreturn]] void kill_run()
{
    log_call("killed");
    kestsim::kill_run();
}

void maybe_kill(const char* op, int device)
{
    if (faults_set() && fault(op, device)) {
        kill_run();
    }
}

int device_number(const char* path)
{
    if (path == nullptr || std::strncmp(path, "/dev/mtd", 8) != 0) {
        return -1;
    }
    const char* p = path + 8;
    if (*p < '0' || *p > '9') {
        return -1;
    }
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    return *end == '\0' ? static_cast<int>(n) : -1;
}

int open_device(int number, int flags)
{
    int fd = real<open_t>("open")(kChip, O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        return fd;
    }
    std::lock_guard<std::mutex> guard(gMutex);
    if (static_cast<size_t>(fd) < gFds.size()) {
        gFds[fd] = {number, 0};
    }
    return fd;
}

void copy_tracking(int from, int to)
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (to >= 0 && static_cast<size_t>(to) < gFds.size()) {
        Tracked* t = tracked(from);
        gFds[to] = t != nullptr ? *t : Tracked{};
    }
}

uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

int fail(int err)
{
    errno = err;
    return -1;
}

int device_ioctl(int fd, const Tracked& t, unsigned long request, void* arg)
{
    StateLock lock;
    std::vector<Device> devices = load_table();
    Device* d = find(devices, t.number);
    if (d == nullptr) {
        return fail(ENODEV);
    }
    auto* range = static_cast<uint32_t*>(arg);
    uint32_t block = erase_size();
    switch (request) {
    case kGetInfo: {
        log_call("info " + std::to_string(t.number));
        if (fault("info", t.number)) {
            return fail(EIO);
        }
        unsigned char info[32] = {};
        info[0] = 3;  // NOR flash
        put_le32(info + 4, 0xC00);
        put_le32(info + 8, static_cast<uint32_t>(d->size));
        put_le32(info + 12, block);
        put_le32(info + 16, 1);
        std::memcpy(arg, info, sizeof info);
        return 0;
    }
    case kErase: {
        uint32_t start = range[0];
        uint32_t length = range[1];
        log_call("erase " + std::to_string(t.number) + " " + std::to_string(start) + " " + std::to_string(length));
        maybe_kill("kill-erase", t.number);
        if (fault("erase", t.number)) {
            return fail(EIO);
        }
        if (d->locked) {
            return fail(EROFS);
        }
        if (length == 0 || start % block != 0 || length % block != 0 || start + uint64_t{length} > d->size) {
            return fail(EINVAL);
        }
        std::vector<char> ff(length, static_cast<char>(0xFF));
        if (::pwrite(fd, ff.data(), length, static_cast<off_t>(d->offset + start)) != static_cast<ssize_t>(length)) {
            return fail(EIO);
        }
        return 0;
    }
    case kLock:
    case kUnlock: {
        const char* op = request == kLock ? "lock" : "unlock";
        log_call(std::string(op) + " " + std::to_string(t.number));
        if (fault(op, t.number)) {
            return fail(EIO);
        }
        d->locked = request == kLock;
        save_table(devices);
        return 0;
    }
    case kGeometry: {
        log_call("geometry " + std::to_string(t.number) + " " + std::to_string(range[0]) + " " +
                 std::to_string(range[1]));
        maybe_kill("kill-geometry", t.number);
        if (fault("geometry", t.number)) {
            return fail(EIO);
        }
        d->offset = range[0];
        d->size = range[1];
        save_table(devices);
        return 0;
    }
    case kFisEntry: {
        const auto* update = static_cast<const unsigned char*>(arg);
        char name[17] = {};
        std::memcpy(name, update, 16);
        log_call(std::string("fis ") + name);
        maybe_kill("kill-fis", t.number);
        // The kernel rewrites an entry by erasing the directory's block and
        // writing it again: cut in between, the directory is gone.
        if (faults_set() && fault("tear-fis", t.number)) {
            std::vector<char> ff(std::min<uint64_t>(block, d->size), static_cast<char>(0xFF));
            (void)::pwrite(fd, ff.data(), ff.size(), static_cast<off_t>(d->offset));
            kill_run();
        }
        if (fault("fis", t.number)) {
            return fail(EIO);
        }
        std::vector<unsigned char> dir(d->size);
        if (::pread(fd, dir.data(), dir.size(), static_cast<off_t>(d->offset)) != static_cast<ssize_t>(dir.size())) {
            return fail(EIO);
        }
        for (size_t at = 0; at + 256 <= dir.size() && dir[at] != 0xFF; at += 256) {
            if (std::strncmp(reinterpret_cast<const char*>(&dir[at]), name, 16) == 0) {
                put_le32(&dir[at + 16], le32(update + 16));
                put_le32(&dir[at + 24], le32(update + 20));
                put_le32(&dir[at + 32], le32(update + 24));
                (void)::pwrite(fd, &dir[at], 256, static_cast<off_t>(d->offset + at));
                return 0;
            }
        }
        return fail(ENOENT);
    }
    default:
        return fail(ENOTTY);
    }
}

ssize_t device_read(int fd, Tracked& t, void* buf, size_t n)
{
    std::vector<Device> devices = load_table();
    Device* d = find(devices, t.number);
    if (d == nullptr) {
        return fail(ENODEV);
    }
    if (static_cast<uint64_t>(t.pos) >= d->size) {
        return 0;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, d->size - static_cast<uint64_t>(t.pos)));
    ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(d->offset + t.pos));
    if (got <= 0) {
        return got;
    }
    bool dd = std::strcmp(program_invocation_short_name, "dd") == 0;
    if (dd && recording()) {
        StateLock lock;
        log_call("ddread " + std::to_string(t.number));
    }
    if (faults_set()) {
        StateLock lock;  // counters are shared by every process
        maybe_kill("kill-read", t.number);
        if (dd) {
            maybe_kill("kill-ddread", t.number);
        }
        if (fault("readfail", t.number)) {
            return fail(EIO);
        }
        if (fault("short", t.number)) {
            got = got > 1 ? got / 2 : got;
        }
        bool check = t.number < static_cast<int>(gWritten.size()) && gWritten[t.number];
        if (fault("corrupt", t.number) || (check && fault("verifycorrupt", t.number))) {
            static_cast<unsigned char*>(buf)[0] ^= 0x5A;
        }
    }
    t.pos += got;
    return got;
}

ssize_t device_write(int fd, Tracked& t, const void* buf, size_t n)
{
    StateLock lock;
    std::vector<Device> devices = load_table();
    Device* d = find(devices, t.number);
    if (d == nullptr) {
        return fail(ENODEV);
    }
    if (recording()) {
        log_call("write " + std::to_string(t.number));
    }
    maybe_kill("kill-write", t.number);
    if (fault("write", t.number)) {
        return fail(EIO);
    }
    if (fault("hang", t.number)) {
        for (;;) {
            ::pause();
        }
    }
    if (t.number < static_cast<int>(gWritten.size())) {
        gWritten[t.number] = true;
    }
    if (d->locked) {
        return fail(EROFS);
    }
    if (static_cast<uint64_t>(t.pos) + n > d->size) {
        return fail(ENOSPC);
    }
    // NOR flash: a write can only clear bits that an erase has set.
    std::vector<unsigned char> cell(n);
    if (::pread(fd, cell.data(), n, static_cast<off_t>(d->offset + t.pos)) != static_cast<ssize_t>(n)) {
        return fail(EIO);
    }
    const auto* in = static_cast<const unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) {
        cell[i] &= in[i];
    }
    ssize_t put = ::pwrite(fd, cell.data(), n, static_cast<off_t>(d->offset + t.pos));
    if (put > 0) {
        t.pos += put;
    }
    return put;
}

}  // namespace

extern "C" {

// The mode argument exists only when a file may be created.
#define SIM_MODE(flags)                                         \
    mode_t mode = 0;                                            \
    if (((flags) & O_CREAT) != 0) {                             \
        va_list ap;                                             \
        va_start(ap, flags);                                    \
        mode = static_cast<mode_t>(va_arg(ap, int));            \
        va_end(ap);                                             \
    }

int open(const char* path, int flags, ...)
{
    SIM_MODE(flags);
    int n = device_number(path);
    return n >= 0 ? open_device(n, flags) : real<open_t>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    SIM_MODE(flags);
    int n = device_number(path);
    return n >= 0 ? open_device(n, flags) : real<open_t>("open64")(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    SIM_MODE(flags);
    int n = device_number(path);
    return n >= 0 ? open_device(n, flags) : real<openat_t>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    SIM_MODE(flags);
    int n = device_number(path);
    return n >= 0 ? open_device(n, flags) : real<openat_t>("openat64")(dirfd, path, flags, mode);
}

int close(int fd)
{
    {
        std::lock_guard<std::mutex> guard(gMutex);
        if (fd >= 0 && static_cast<size_t>(fd) < gFds.size()) {
            gFds[fd] = Tracked{};
        }
    }
    return real<close_t>("close")(fd);
}

ssize_t read(int fd, void* buf, size_t n)
{
    if (Tracked* t = tracked(fd)) {
        return device_read(fd, *t, buf, n);
    }
    return real<read_t>("read")(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t)
{
    return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    if (Tracked* t = tracked(fd)) {
        return device_write(fd, *t, buf, n);
    }
    return real<write_t>("write")(fd, buf, n);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (Tracked* t = tracked(fd)) {
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t->pos : 0;
        if (whence == SEEK_END) {
            std::vector<Device> devices = load_table();
            Device* d = find(devices, t->number);
            base = d != nullptr ? static_cast<off_t>(d->size) : 0;
        }
        if (base + offset < 0) {
            return fail(EINVAL);
        }
        t->pos = base + offset;
        return t->pos;
    }
    return real<lseek_t>("lseek")(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    return lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (Tracked* t = tracked(fd)) {
        return device_ioctl(fd, *t, request, arg);
    }
    return real<ioctl_t>("ioctl")(fd, request, arg);
}

int fstat(int fd, struct stat* st)
{
    if (tracked(fd) != nullptr) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0600;
        st->st_blksize = 4096;
        return 0;
    }
    return real<fstat_t>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

int ftruncate(int fd, off_t length)
{
    if (tracked(fd) != nullptr) {
        return 0;  // a device has no length to set
    }
    return real<ftruncate_t>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    return ftruncate(fd, length);
}

int dup(int fd)
{
    int to = real<dup_t>("dup")(fd);
    copy_tracking(fd, to);
    return to;
}

int dup2(int fd, int to)
{
    int rc = real<dup2_t>("dup2")(fd, to);
    if (rc >= 0) {
        copy_tracking(fd, rc);
    }
    return rc;
}

int dup3(int fd, int to, int flags)
{
    int rc = real<dup3_t>("dup3")(fd, to, flags);
    if (rc >= 0) {
        copy_tracking(fd, rc);
    }
    return rc;
}

long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& v : a) {
        v = va_arg(ap, long);
    }
    va_end(ap);
    if (number == kBufferCall) {
        StateLock lock;
        const char* op = a[0] == 1 ? "reserve" : "release";
        log_call(std::string("buffer ") + op);
        if (fault(op, 0)) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    return real<syscall_t>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
