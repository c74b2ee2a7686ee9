// The one atomic rewrite every file replacement goes through: a temporary
// file beside the target, written, synced, given the target's owner and
// mode, renamed over it, and the directory synced. Until commit() succeeds the
// target is untouched, and the temporary file never outlives the writer.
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

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Creates "<path>.XXXXXX" in the target's directory.
    Status open(const char* path);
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

    // Removes from `dir` the temporary files that writers of `targets` left
    // when they were cut short ("<target>.XXXXXX"): they are never anything
    // but unfinished copies.
    static void remove_stale(const std::string& dir, std::initializer_list<const char*> targets);

private:
    std::string target_;
    std::string temp_;
    UniqueFile stream_;
    bool renamed_ = false;
    bool reserved_ = false;
};

}  // namespace klib
