// The end of a run at a power cut: every process of the run the sandbox
// started dies at once, wherever it is. Shared by the preloaded simulation
// libraries; the run's pid is in /sim/victim.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestsim {

// The whole of a small file, read with the raw system calls (the callers
// stand in for open and read themselves).
inline size_t read_small(const char* path, char* buf, size_t size)
{
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        buf[0] = '\0';
        return 0;
    }
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = ::syscall(SYS_read, fd, buf + n, size - 1 - n);
        if (r <= 0) {
            break;
        }
        n += static_cast<size_t>(r);
    }
    buf[n] = '\0';
    ::syscall(SYS_close, fd);
    return n;
}

// Appends whole lines to one log file through a descriptor kept open (one
// write per line, with O_APPEND: lines of processes writing at once do not
// mix). The program may have closed the descriptor or reused its number:
// it is checked against the file before each write, and opened again.
class AppendLog {
public:
    explicit AppendLog(const char* path) : path_(path) {}

    void write(const std::string& line)
    {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_) {
            fd_ = static_cast<int>(
                ::syscall(SYS_openat, AT_FDCWD, path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
                return;
            }
            ino_ = st.st_ino;
            dev_ = st.st_dev;
        }
        (void)::syscall(SYS_write, fd_, line.data(), line.size());
    }

private:
    const char* path_;
    int fd_ = -1;
    ino_t ino_ = 0;
    dev_t dev_ = 0;
};

// The parent of `pid` from its stat line, or -1.
inline pid_t parent_of(const char* procfs, const char* pid)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s/stat", procfs, pid);
    char line[1024];
    if (read_small(path, line, sizeof line) == 0) {
        return -1;
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr) {
        return -1;
    }
    char state = 0;
    int ppid = -1;
    return std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

// Kills `victim` and every process below it, children that left its
// process group or session included, then the caller.
[[noreturn]] inline void kill_run()
{
    char text[32];
    read_small("/sim/victim", text, sizeof text);
    pid_t victim = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    pid_t self = ::getpid();
    // In the sandbox the real procfs is at /proc/.host.
    const char* procfs = ::access("/proc/.host/self", F_OK) == 0 ? "/proc/.host" : "/proc";
    for (int pass = 0; pass < 2 && victim > 1; ++pass) {
        std::vector<pid_t> pids;
        std::vector<pid_t> parents;
        if (DIR* d = ::opendir(procfs)) {
            while (struct dirent* e = ::readdir(d)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') {
                    continue;
                }
                pids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
                parents.push_back(parent_of(procfs, e->d_name));
            }
            ::closedir(d);
        }
        std::vector<pid_t> run = {victim};
        for (size_t i = 0; i < run.size(); ++i) {
            for (size_t k = 0; k < pids.size(); ++k) {
                if (parents[k] == run[i]) {
                    run.push_back(pids[k]);
                }
            }
        }
        ::kill(-victim, SIGKILL);
        for (pid_t p : run) {
            if (p != self) {
                ::kill(p, SIGKILL);
            }
        }
    }
    if (victim <= 1) {
        ::kill(0, SIGKILL);
    }
    for (;;) {
        ::raise(SIGKILL);
    }
}

}  // namespace kestsim
