// The one atomic rewrite every file replacement goes through: a temporary
// file beside the target, written, synced, given the target's owner and
// mode, renamed over it, and the directory synced. Until commit() succeeds the
// target is untouched, and the temporary file never outlives the writer.
//
// The writer works below a directory descriptor: once the directory is
// open, renaming it, or a directory above it, cannot lead the temporary
// file or the rename anywhere else.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/unique.hpp"

namespace klib {

class AtomicFile {
public:
    enum class Status { Ok, Open, Write, Rename };

    // What sits between the target's name and the random part in the name
    // of a temporary file: nobody else is expected to make such names, so
    // the clean-up of cut writers never takes a file of someone else's.
    static constexpr const char* kTempInfix = ".kest-new.";

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Creates "<path>.kest-new.XXXXXX" in the target's directory.
    Status open(const char* path);
    // The same for `name` in the directory open as `dirfd` (which is
    // duplicated: the caller keeps its own descriptor).
    Status open_at(int dirfd, const char* name);
    [[nodiscard]] FILE* stream() const { return stream_.get(); }
    // Whether open() made the temporary file and it is not yet committed.
    [[nodiscard]] bool is_open() const { return stream_.get() != nullptr; }
    // Takes room for the first `bytes` of the new content now, the file's
    // size unchanged: writing them later never meets a full file system
    // (another user may fill a shared one meanwhile). What is not written
    // is given back at commit. Open when the room cannot be had.
    Status reserve(off_t bytes);
    // Writes all that `fd` yields, from its offset to its end.
    Status write_from(int fd);

    // Flushes, syncs, copies owner and mode bits from `like` (if given),
    // closes and renames over the target, then syncs the directory.
    Status commit(const struct stat* like);
    // commit() for a file of this process's own user and group, with `mode`.
    Status commit_own(mode_t mode);
    // Flushes, syncs and closes the file, with `mode`, but renames it to
    // `name` in the directory `dirfd` (the same file system) only if that
    // name is free, then syncs that directory. Rename with errno EEXIST
    // when the name is taken: the file stays, and another call may follow.
    Status commit_new_at(int dirfd, const char* name, mode_t mode);
    // Whether the last commit's directory sync succeeded: without it the
    // rename may not survive a power cut, which a commit still counts as
    // done, and a caller that relies on it checks here.
    [[nodiscard]] bool dir_synced() const { return dirSynced_; }

    // Removes the temporary files that writers of `targets` left when they
    // were cut short: they are never anything but unfinished copies. Only
    // files of this process's own user with the writer's names go.
    static void remove_stale(const std::string& dir, std::initializer_list<const char*> targets);
    static void remove_stale_at(int dirfd, std::initializer_list<const char*> targets);

private:
    Status finish(const struct stat* like);

    UniqueFd dir_;
    std::string target_;
    std::string temp_;
    UniqueFile stream_;
    bool done_ = false;
    bool reserved_ = false;
    bool dirSynced_ = false;
};

}  // namespace klib
