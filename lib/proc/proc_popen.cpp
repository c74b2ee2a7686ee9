/*
 * Runs a program with a pipe to its input or from its output, like popen but without a shell.
 * KLIBCProcPopenv creates the pipe, forks, and records the stream with its child's pid in a global
 * list; KLIBCProcPclose looks the stream up there, closes it and waits for the child. A spin lock
 * guards the list and is also held across each fork here, so that the child inherits the list in a
 * consistent state.
 */
#include <klib/proc.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "proc/proc_internal.hpp"

namespace {

// Allocated with calloc and released with free, by KLIBCProcPclose once the stream is closed.
struct StreamNode {
    FILE* stream;
    pid_t pid;
    StreamNode* next;
};

// Streams opened here and not yet closed, so that each new child can close
// the pipes of its siblings and pclose can find a stream's child.
StreamNode* gStreams = nullptr;
std::atomic<int> gStreamsLock{0};

void lock_streams()
{
    for (;;) {
        // Spins up to 65536 times before yielding the processor, since the lock is normally held
        // briefly.
        for (int i = 0; i < 65536; ++i) {
            if (gStreamsLock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        ::sched_yield();
    }
}

void unlock_streams()
{
    // No owner is checked, which lets a forked child release a lock that was taken in its parent.
    gStreamsLock.store(0, std::memory_order_release);
}

struct Mode {
    bool read = false;
    bool write = false;
    bool both = false;
    bool errOnly = false;
    bool keepCloexec = false;
};

// Accepts letters in any order but needs exactly one of r and w: "rB" and "we" pass, "rw" and an
// empty mode do not. B and E affect only reading.
bool parse_mode(const char* text, Mode& m)
{
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case 'r':
            m.read = true;
            break;
        case 'w':
            m.write = true;
            break;
        case 'B':
            m.both = true;
            break;
        case 'E':
            m.errOnly = true;
            break;
        case 'e':
            m.keepCloexec = true;
            break;
        default:
            return false;
        }
    }
    return m.read != m.write;
}

// Puts `fd` on `target`; when it already is there, lets it survive exec.
void place(int fd, int target)
{
    // dup2 onto the same number changes nothing, so the pipe's close-on-exec flag would stay set
    // and exec would close it.
    if (fd == target) {
        int fl = ::fcntl(fd, F_GETFD);
        if (fl < 0 || ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) {
            KLOG("fcntl failed, %m");
        }
        return;
    }
    ::dup2(fd, target);
}

// Runs in the forked child and ends in exec, or in exit code 127 if that fails. The original pipe
// end needs no explicit close, as it is close-on-exec.
[[noreturn]] void child(const Mode& m, int end, const char* path, char* const argv[])
{
    if (m.read) {
        if (!m.errOnly) {
            place(end, 1);
        }
        if (m.both || m.errOnly) {
            place(end, 2);
        }
    } else {
        place(end, 0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        // Descriptors not joined to the pipe get /dev/null: 1 and 2 for "w", 0 and 2 for "r", 0
        // and 1 for "rE", only 0 for "rB".
        if (m.write) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        } else {
            ::dup2(null, 0);
            if (m.errOnly) {
                ::dup2(null, 1);
            }
            if (!m.both && !m.errOnly) {
                ::dup2(null, 2);
            }
        }
        if (null > 2) {
            ::close(null);
        }
    }
    // Streams opened without e are inherited across exec. A copy of a sibling's write end held
    // here would keep that sibling from seeing end of file.
    for (StreamNode* n = gStreams; n != nullptr; n = n->next) {
        int fd = ::fileno(n->stream);
        // Numbers 0 to 2 have just been set up for the new program and must stay open.
        if (fd > 2) {
            ::close(fd);
        }
    }
    ::execv(path, argv);
    ::_exit(127);
}

}  // namespace

// The fork in KLIBCProcPopenv happens under the list lock; the child gets
// a copy of the held lock and must let it go.
extern "C" [[gnu::constructor]] void klib_register_popen_fork_handler()
{
    ::pthread_atfork(nullptr, nullptr, unlock_streams);
}

FILE* KLIBCProcPopenv(const char* path, const char* mode, char* const argv[])
{
    Mode m;
    if (path == nullptr || mode == nullptr || argv == nullptr || !parse_mode(mode, m)) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        KLIB_SET_ERR(KLIB_ERR_SYSTEM);
        return nullptr;
    }
    // When reading, the parent keeps fds[0] and the child writes to fds[1]; when writing, the
    // reverse. The parent must close the child's end after the fork, or a reader would never see
    // end of file.
    int mine = m.read ? fds[0] : fds[1];
    int theirs = m.read ? fds[1] : fds[0];
    // Allocated before the fork, so running out of memory cannot leave a child without a record.
    auto* node = static_cast<StreamNode*>(std::calloc(1, sizeof(StreamNode)));
    if (node == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return nullptr;
    }
    // The lock is let go between tries: the pauses are long.
    pid_t pid = klib::proc::fork_retrying([&] {
        lock_streams();
        pid_t made = ::fork();
        if (made == 0) {
            child(m, theirs, path, argv);
        }
        // fork_retrying decides by errno whether to try again, so unlocking must not disturb it.
        int err = errno;
        unlock_streams();
        errno = err;
        return made;
    });
    node->pid = pid;

    ::close(theirs);
    if (pid < 0) {
        KLIB_SET_ERR(KLIB_ERR_FORK);
        ::close(mine);
        std::free(node);
        return nullptr;
    }
    // The pipe was created close-on-exec; only mode e keeps the parent's end that way.
    if (!m.keepCloexec) {
        int fl = ::fcntl(mine, F_GETFD);
        if (fl < 0 || ::fcntl(mine, F_SETFD, fl & ~FD_CLOEXEC) < 0) {
            KLOG("fcntl failed, %m");
        }
    }
    FILE* stream = ::fdopen(mine, m.read ? "r" : "w");
    if (stream == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        ::close(mine);
        std::free(node);
        // The child is reaped so that it does not linger as a zombie.
        int status = 0;
        (void)klib::proc::wait_child(pid, status);
        return nullptr;
    }
    node->stream = stream;
    lock_streams();
    node->next = gStreams;
    gStreams = node;
    unlock_streams();
    return stream;
}

FILE* KLIBCProcPopen(const char* path, const char* mode, ...)
{
    if (path == nullptr || mode == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    // The path also becomes argv[0]. The vector need only last until the call returns, because the
    // child has its own copy.
    std::vector<char*> argv = klib::proc::collect_args(path, ap);
    va_end(ap);
    return KLIBCProcPopenv(path, mode, argv.data());
}

// Returns the raw wait status, not the exit code: on Linux a child that exits with 3 gives 768, to
// be read with WEXITSTATUS.
int KLIBCProcPclose(FILE* stream)
{
    if (stream == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    pid_t pid = -1;
    lock_streams();
    // `link` is the address of the pointer that leads to the node, so the first node is unlinked
    // like any other.
    for (StreamNode** link = &gStreams; *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            StreamNode* node = *link;
            *link = node->next;
            pid = node->pid;
            // Closing comes before the wait, since a child reading its input may end only when it
            // sees end of file.
            std::fclose(stream);
            std::free(node);
            break;
        }
    }
    unlock_streams();
    // The stream was not in the list; it has not been closed.
    if (pid < 0) {
        KLIB_SET_ERR(KLIB_ERR_WAIT);
        return -1;
    }
    int status = 0;
    if (klib::proc::wait_child(pid, status) < 0) {
        // The child was collected elsewhere and its status is lost, so this counts as success.
        if (errno == ECHILD) {
            return 0;
        }
        KLIB_SET_ERR(KLIB_ERR_WAIT);
        return -1;
    }
    return status;
}
