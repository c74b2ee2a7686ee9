// A simulated MTD flash for the sandbox, loaded with LD_PRELOAD into the
// updater and the tools it starts (dd, cksum). It stands where the
// appliance kernel would: opening /dev/mtdN gives a window onto one flash
// image file, and the MTD requests (geometry, erase, lock, unlock, the
// appliance's partition geometry and FIS entry requests) and the MTD driver
// buffer call act on that image. The updater's own code is unchanged: it
// makes the same calls it makes on the appliance.
//
// It stands on the floor alone (sim/base/): a program started without the
// power-cut library reaches the simulated flash all the same, the C
// library's fortified entries included. Its state (sim/format/state.hpp):
// the medium the sandbox made (the chip, the partition table, the erase
// size), the faults the sandbox sets (format/faults.hpp) with their call
// counters, and the log of the requests it received (format/calls_log.hpp),
// for the tests to read. The faults' ops: erase write unlock lock info
// geometry fis readfail corrupt short reserve release, verifycorrupt
// (reads by a process that wrote the device: the read-back check), hang (a
// write that never returns), and kill-erase kill-write kill-geometry
// kill-fis kill-read kill-ddread (the whole run dies by SIGKILL just before
// that request, as at a power cut; ddread: a read by dd), tear-fis (the run
// dies inside the FIS entry request, after the directory's first block was
// erased).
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

#include "base/kill_run.hpp"
#include "base/raw.hpp"
#include "base/real.hpp"
#include "format/calls_log.hpp"
#include "format/faults.hpp"
#include "format/fis.hpp"
#include "format/mtd_table.hpp"
#include "format/state.hpp"

namespace {

using kestsim::real;
namespace raw = kestsim::raw;
namespace state = kestsim::state;

// Request numbers, written out as the kernel defines them.
constexpr unsigned long kGetInfo = 0x80204D01;
constexpr unsigned long kErase = 0x40084D02;
constexpr unsigned long kLock = 0x40084D05;
constexpr unsigned long kUnlock = 0x40084D06;
constexpr unsigned long kGeometry = 0x40084D16;
constexpr unsigned long kFisEntry = 0x401C4D17;
constexpr long kBufferCall = 405;

using open_t = int (*)(const char*, int, ...);
using openat_t = int (*)(int, const char*, int, ...);
using open2_t = int (*)(const char*, int);
using openat2_t = int (*)(int, const char*, int);
using creat_t = int (*)(const char*, mode_t);
using read_chk_t = ssize_t (*)(int, void*, size_t, size_t);
using fstat64_t = int (*)(int, struct stat64*);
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

using Device = kestsim::MtdPartition;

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
class StateLock : kestsim::raw::FileLock {
public:
    StateLock() : FileLock(state::kFlashLock) {}
};

std::string read_file(const char* path)
{
    return raw::read_file(path);
}

void write_file(const char* path, const std::string& text)
{
    (void)raw::write_file(path, text, O_TRUNC);
}

// The table as last read, kept while the file is unchanged: reads and
// writes of image data look it up on every call.
struct TableCache {
    struct timespec mtime {};
    off_t size = -1;
    std::vector<Device> devices;
};
TableCache gTable;

std::vector<Device> load_table()
{
    struct stat st {};
    if (::stat(state::kTable, &st) == 0 && st.st_size == gTable.size && st.st_mtim.tv_sec == gTable.mtime.tv_sec &&
        st.st_mtim.tv_nsec == gTable.mtime.tv_nsec) {
        return gTable.devices;
    }
    gTable.devices = kestsim::parse_mtd_table(read_file(state::kTable));
    gTable.size = st.st_size;
    gTable.mtime = st.st_mtim;
    return gTable.devices;
}

void save_table(const std::vector<Device>& devices)
{
    gTable.size = -1;
    write_file(state::kTable, kestsim::mtd_table_text(devices));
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
    return static_cast<uint32_t>(std::strtoul(read_file(state::kEraseSize).c_str(), nullptr, 10));
}

// While the sandbox records a run, writes and the backup's reads are
// logged too: the power-cut sweep counts them.
bool recording()
{
    static const int on = read_file(state::kCallsWrites).rfind('1', 0) == 0 ? 1 : 0;
    return on == 1;
}

// A recorded run's lines carry when they came, to be laid out beside the
// power-cut library's changes.
void log_call(std::string_view request, const std::vector<std::string>& words = {})
{
    static raw::AppendLog calls(state::kCalls);
    calls.write(kestsim::call_line(request, words, recording() ? kestsim::stamp_now() : std::string()));
}

bool faults_set()
{
    struct stat st {};
    return ::stat(state::kFaults, &st) == 0 && st.st_size > 0;
}

// Counts this call of `op` on `device` and tells whether a fault is set for
// it. Without any fault set nothing is counted.
bool fault(const char* op, int device)
{
    if (!faults_set()) {
        return false;
    }
    std::vector<kestsim::Fault> faults = kestsim::parse_faults(read_file(state::kFaults));
    // Only the operations a fault names are counted.
    if (!kestsim::names(faults, op)) {
        return false;
    }
    auto bump = [](const std::string& name) {
        std::string path = std::string(state::kCounts) + "/" + name;
        long n = std::strtol(read_file(path.c_str()).c_str(), nullptr, 10) + 1;
        write_file(path.c_str(), std::to_string(n));
        return n;
    };
    long mine = bump(std::string(op) + "." + std::to_string(device));
    long any = bump(std::string(op) + ".any");
    for (const kestsim::Fault& f : faults) {
        if (f.op == op && f.on(device) && f.hits(f.device == "*" ? any : mine)) {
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
    int fd = real<open_t>("open")(state::kChip, O_RDWR | (flags & O_CLOEXEC));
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
        log_call("info", {std::to_string(t.number)});
        if (fault("info", t.number)) {
            return fail(EIO);
        }
        char info[32] = {};
        info[0] = 3;  // NOR flash
        kestsim::put_le32(info + 4, 0xC00);
        kestsim::put_le32(info + 8, static_cast<uint32_t>(d->size));
        kestsim::put_le32(info + 12, block);
        kestsim::put_le32(info + 16, 1);
        std::memcpy(arg, info, sizeof info);
        return 0;
    }
    case kErase: {
        uint32_t start = range[0];
        uint32_t length = range[1];
        log_call("erase", {std::to_string(t.number), std::to_string(start), std::to_string(length)});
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
        log_call(op, {std::to_string(t.number)});
        if (fault(op, t.number)) {
            return fail(EIO);
        }
        d->locked = request == kLock;
        save_table(devices);
        return 0;
    }
    case kGeometry: {
        log_call("geometry", {std::to_string(t.number), std::to_string(range[0]), std::to_string(range[1])});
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
        kestsim::FisRequest update = kestsim::fis_request(arg);
        log_call("fis", {update.name});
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
        std::string dir(d->size, '\0');
        if (::pread(fd, dir.data(), dir.size(), static_cast<off_t>(d->offset)) != static_cast<ssize_t>(dir.size())) {
            return fail(EIO);
        }
        std::vector<kestsim::FisEntry> entries = kestsim::fis_entries(dir);
        const kestsim::FisEntry* e = kestsim::fis_entry(entries, update.name);
        if (e == nullptr) {
            return fail(ENOENT);
        }
        std::string entry = e->bytes;
        kestsim::set_fis_extent(entry.data(), update.base, update.size, update.length);
        (void)::pwrite(fd, entry.data(), entry.size(), static_cast<off_t>(d->offset + e->at));
        return 0;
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
        log_call("ddread", {std::to_string(t.number)});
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
        log_call("write", {std::to_string(t.number)});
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

// An open of `path`: of an MTD device, a window onto the chip; of
// anything else, what `next` (the C library's call of the same name) does.
template <typename Next>
int open_or(const char* path, int flags, Next next)
{
    int n = device_number(path);
    return n >= 0 ? open_device(n, flags) : next();
}

off_t device_seek(Tracked& t, off_t offset, int whence)
{
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t.pos : 0;
    if (whence == SEEK_END) {
        std::vector<Device> devices = load_table();
        Device* d = find(devices, t.number);
        base = d != nullptr ? static_cast<off_t>(d->size) : 0;
    }
    if (base + offset < 0) {
        return fail(EINVAL);
    }
    t.pos = base + offset;
    return t.pos;
}

int device_stat(struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    st->st_blksize = 4096;
    return 0;
}

}  // namespace

// Each stand-in below takes its own C name, the fortified and 64-bit ones
// too, and none calls another by its exported name: the next library in
// the chain is reached through real(), so that this library works whether
// or not another one that stands in for the same names is loaded.
extern "C" {

int open(const char* path, int flags, ...)
{
    KESTSIM_OPEN_MODE(flags);
    return open_or(path, flags, [&] { return real<open_t>("open")(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    KESTSIM_OPEN_MODE(flags);
    return open_or(path, flags, [&] { return real<open_t>("open64")(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...)
{
    KESTSIM_OPEN_MODE(flags);
    return open_or(path, flags, [&] { return real<openat_t>("openat")(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    KESTSIM_OPEN_MODE(flags);
    return open_or(path, flags, [&] { return real<openat_t>("openat64")(dirfd, path, flags, mode); });
}

int __open_2(const char* path, int flags)
{
    return open_or(path, flags, [&] { return real<open2_t>("__open_2")(path, flags); });
}

int __open64_2(const char* path, int flags)
{
    return open_or(path, flags, [&] { return real<open2_t>("__open64_2")(path, flags); });
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return open_or(path, flags, [&] { return real<openat2_t>("__openat_2")(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return open_or(path, flags, [&] { return real<openat2_t>("__openat64_2")(dirfd, path, flags); });
}

int creat(const char* path, mode_t mode)
{
    return open_or(path, O_WRONLY | O_CREAT | O_TRUNC, [&] { return real<creat_t>("creat")(path, mode); });
}

int creat64(const char* path, mode_t mode)
{
    return open_or(path, O_WRONLY | O_CREAT | O_TRUNC, [&] { return real<creat_t>("creat64")(path, mode); });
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

ssize_t __read_chk(int fd, void* buf, size_t n, size_t size)
{
    if (Tracked* t = tracked(fd)) {
        return device_read(fd, *t, buf, n);
    }
    return real<read_chk_t>("__read_chk")(fd, buf, n, size);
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
        return device_seek(*t, offset, whence);
    }
    return real<lseek_t>("lseek")(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (Tracked* t = tracked(fd)) {
        return device_seek(*t, offset, whence);
    }
    return real<lseek_t>("lseek64")(fd, offset, whence);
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
        return device_stat(st);
    }
    return real<fstat_t>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    if (tracked(fd) != nullptr) {
        return device_stat(reinterpret_cast<struct stat*>(st));
    }
    return real<fstat64_t>("fstat64")(fd, st);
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
    if (tracked(fd) != nullptr) {
        return 0;
    }
    return real<ftruncate_t>("ftruncate64")(fd, length);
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
        log_call("buffer", {op});
        if (fault(op, 0)) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    return real<syscall_t>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
