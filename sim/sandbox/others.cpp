// What another user of the appliance can do in its shared places: plant
// something at a name, fill a file system, hold a file's lock.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sandbox/internal.hpp"

namespace fs = std::filesystem;

namespace sandbox {

using namespace detail;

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

}  // namespace sandbox
