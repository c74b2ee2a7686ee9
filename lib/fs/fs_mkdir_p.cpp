/*
 * Creates a path one component at a time, working on a copy in which each slash is cut to a
 * terminator while the prefix before it is checked. Existing directories are passed over with
 * owner and mode unchanged; anything else in the way is an error or is replaced.
 */
#include <klib/fs.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/log.hpp"
#include "core/unique.hpp"

namespace {

// Restores the file creation mask on every way out.
class MaskGuard {
public:
    explicit MaskGuard(bool clear) : active_(clear), old_(clear ? ::umask(0) : 0) {}
    ~MaskGuard()
    {
        if (active_) {
            ::umask(old_);
        }
    }
    MaskGuard(const MaskGuard&) = delete;
    MaskGuard& operator=(const MaskGuard&) = delete;

private:
    bool active_;
    mode_t old_;
};

}  // namespace

int KESTFSMkdirP(const char* path, const char** end, bool replace, uid_t uid, gid_t gid, int mode)
{
    if (path == nullptr || *path == '\0') {
        KLOG("Invaild Argument (%s)=[%d]\n", path == nullptr ? "((void *)0) != szPath" : "0 != *szPath", 0);
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueMalloc<char> copy(::strdup(path));
    if (copy.get() == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    // An explicit mode must reach mkdir unmasked: 0777 under a mask of 022 would give 0755. With
    // -1 the mask stays in force.
    MaskGuard mask(mode != -1);
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    // Must be worked out before the ids are filled in below, or every new directory would be
    // chowned.
    const bool setOwner = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    if (uid == static_cast<uid_t>(-1)) {
        uid = ::geteuid();
    }
    if (gid == static_cast<gid_t>(-1)) {
        gid = ::getegid();
    }

    char* p = copy.get();
    char* cursor = p + (*p == '/' ? 1 : 0);
    if (*cursor == '\0') {
        // "/" names no directory to create.
        if (end != nullptr) {
            *end = path + (cursor - p);
        }
        errno = ENOENT;
        KLIB_SET_ERR(KLIB_ERR_MKDIR);
        return -1;
    }
    for (;;) {
        char* slash = std::strchr(cursor, '/');
        // A trailing slash does not count as a further component: in "/a/b/" the last one is "b".
        bool last = slash == nullptr || slash[1] == '\0';
        if (slash != nullptr) {
            *slash = '\0';
        }
        auto fail = [&](int err, uint32_t code) {
            // The offset in the copy also holds in the caller's string: if "b" fails in "/a/b/c",
            // the offset is 3 and *end points at "b/c".
            if (end != nullptr) {
                *end = path + (cursor - p);
            }
            errno = err;
            KLIB_SET_ERR(code);
            return -1;
        };
        struct stat st {};
        if (::stat(p, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (!replace) {
                    return last ? fail(EEXIST, KLIB_ERR_EXISTS) : fail(ENOTDIR, KLIB_ERR_NOT_DIR);
                }
                std::error_code ec;
                // A link is removed itself, not its target. The removal error is ignored because
                // mkdir then fails on the name still there.
                std::filesystem::remove(p, ec);
                if (::mkdir(p, dirMode) != 0) {
                    return fail(errno, KLIB_ERR_MKDIR);
                }
                if (setOwner) {
                    (void)::chown(p, uid, gid);
                }
            }
        } else if (::mkdir(p, dirMode) != 0) {
            int err = errno;
            // Another process may have made the directory since the stat; that counts as success,
            // and its owner is left alone.
            if (!(err == EEXIST && ::stat(p, &st) == 0 && S_ISDIR(st.st_mode))) {
                return fail(err, KLIB_ERR_MKDIR);
            }
        } else if (setOwner) {
            (void)::chown(p, uid, gid);
        }
        if (slash == nullptr) {
            break;
        }
        *slash = '/';
        cursor = slash + 1;
        if (*cursor == '\0') {
            break;
        }
    }
    if (end != nullptr) {
        *end = path + std::strlen(path);
    }
    return 0;
}
