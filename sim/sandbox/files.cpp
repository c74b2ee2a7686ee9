// The appliance's files as the sandbox reads and writes them: every path
// resolved within the appliance, whatever links its programs made, and the
// sandbox's own files made anew through their directory while a run may be
// changing the names.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sandbox/internal.hpp"

namespace fs = std::filesystem;

namespace sandbox {

namespace detail {

std::string slurp(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::string() : slurp(fd);
}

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

}  // namespace detail

using namespace detail;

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

}  // namespace sandbox
