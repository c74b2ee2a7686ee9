#include <klib/file.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

namespace {

char gDir[64];
pid_t gOwner = -1;

// A directory we made is trusted only while it is still ours alone: a real
// directory (not a link), owned by us, closed to everyone else.
bool private_dir(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Removes the work files and the directory when the process that made it
// ends; forked children that exit through exit() must leave it alone.
void remove_work_dir()
{
    if (gDir[0] == '\0' || ::getpid() != gOwner) {
        return;
    }
    int dfd = ::open(gDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        klib::UniqueDir dir(::fdopendir(dfd));
        if (!dir) {
            ::close(dfd);
        }
        while (dir) {
            struct dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                break;
            }
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                ::unlinkat(::dirfd(dir.get()), e->d_name, 0) != 0) {
                ::unlinkat(::dirfd(dir.get()), e->d_name, AT_REMOVEDIR);
            }
        }
    }
    ::rmdir(gDir);
    gDir[0] = '\0';
}

}  // namespace

const char* KLIBCFileWorkDir()
{
    if (gDir[0] != '\0' && gOwner == ::getpid() && private_dir(gDir)) {
        return gDir;
    }
    // /run is root's own; /tmp is the fallback of systems without it. Either
    // way the name is unpredictable and the directory is made by us, so no
    // other user can have put anything at it.
    for (const char* base : {"/run", "/tmp"}) {
        char path[sizeof gDir];
        std::snprintf(path, sizeof path, "%s/kestupdater.XXXXXX", base);
        if (::mkdtemp(path) == nullptr) {
            continue;
        }
        if (!private_dir(path)) {
            ::rmdir(path);
            continue;
        }
        bool first = gOwner == -1;
        std::memcpy(gDir, path, sizeof gDir);
        gOwner = ::getpid();
        if (first) {
            std::atexit(remove_work_dir);
        }
        return gDir;
    }
    KLOG("Failed to create a private work directory, errno=%m");
    KLIB_SET_ERR(KLIB_ERR_MKDIR);
    return nullptr;
}

int KLIBCFileWorkPath(const char* name, char* buf, size_t size)
{
    if (name == nullptr || buf == nullptr || size == 0 || std::strchr(name, '/') != nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    const char* dir = KLIBCFileWorkDir();
    if (dir == nullptr) {
        return -1;
    }
    int n = std::snprintf(buf, size, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        KLIB_SET_ERR(KLIB_ERR_BUFFER_TOO_SMALL);
        buf[0] = '\0';
        return -1;
    }
    return 0;
}
