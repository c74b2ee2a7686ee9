// The placement at the upgrade volume's names. Nothing is ever written
// through a name on the volume, where other users may plant things:
// whatever is made is made in the record's own directory (on the same
// volume) and renamed onto its name only if that name is free, and whatever
// of root's stood there before is renamed into the record (another user's
// is renamed beside it, and stays theirs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage_internal.h"

namespace updt::stage {

using klib::io::exists_at;

std::string join(const char* dir, const char* name)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s/%s", dir, name);
    return buf;
}

const char* volume()
{
    return UPDTRecordVolume();
}

std::string on_volume(const std::string& name)
{
    return join(volume(), name.c_str());
}

int vol()
{
    return UPDTVolumeFd();
}

int rec()
{
    return UPDTRecordFd();
}

std::string in_record(const char* sub, const std::string& name)
{
    return std::string(sub) + "/" + name;
}

void sync_fd(int fd)
{
    if (fd >= 0) {
        (void)klib::io::retry([fd] { return ::fsync(fd); });
    }
}

bool rename_synced(int fromFd, const std::string& from, int toFd, const std::string& to)
{
    if (klib::io::fsync_at(fromFd, from.c_str()) != 0 ||
        ::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) != 0) {
        return false;
    }
    sync_fd(toFd);
    sync_fd(fromFd);
    return true;
}

klib::UniqueFd record_sub(const char* sub)
{
    if (::mkdirat(rec(), sub, 0700) == 0) {
        sync_fd(rec());
    } else if (errno != EEXIST) {
        return klib::UniqueFd{};
    }
    return klib::UniqueFd(
        klib::io::retry([sub] { return ::openat(rec(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

bool move_foreign(const std::string& name)
{
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        std::string to;
        int rc = klib::io::move_aside_at(vol(), name.c_str(), klib::io::kMovedTag, &to);
        if (rc == 1) {
            KLOG("%s was not put there by the update: moved to %s", on_volume(name).c_str(),
                 on_volume(to).c_str());
            sync_fd(vol());
            return true;
        }
        if (rc == 0) {
            return true;
        }
    }
    return false;
}

Standing standing_at(const std::string& name)
{
    struct stat st {};
    if (::fstatat(vol(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Standing::Nothing : Standing::Unknown;
    }
    return st.st_uid != ::geteuid() ? Standing::Foreign : Standing::Ours;
}

bool make_room(const std::string& name)
{
    // Another user's thing stays theirs, beside the name: it never enters
    // the record, whose undo could then fail on it and whose removal would
    // take it with it.
    Standing at = standing_at(name);
    if (at != Standing::Ours) {
        return at == Standing::Foreign ? move_foreign(name) : at == Standing::Nothing;
    }
    if (!UPDTRecordActive() || staged_by_record(name)) {
        return klib::io::remove_tree_at(vol(), name.c_str()) == 0;
    }
    klib::UniqueFd aside = record_sub(UPDT_RECORD_ASIDE);
    if (!aside) {
        return false;
    }
    if (exists_at(aside.get(), name.c_str())) {
        return move_foreign(name);
    }
    if (!journal(Step::kept_aside(name)) || !rename_synced(vol(), name, aside.get(), name)) {
        return errno == ENOENT;
    }
    return true;
}

bool prepare(const std::string& name, const Step& step)
{
    const std::string line = line_of(step);
    if (!make_room(name)) {
        KLOG("fail to clear %s [%m]", on_volume(name).c_str());
        return false;
    }
    if (!journal(step)) {
        KLOG("fail to record [%s] [%m]", line.c_str());
        return false;
    }
    return true;
}

namespace {

enum class Put { Done, Taken, Failed };

// Clears the volume's `name` and puts something there with `put`, clearing
// it again whenever something appears there meanwhile. A name lost at every
// attempt is noted in `staging`: the user is told to stop the program that
// takes it.
template <class F>
bool put_at(Staging& staging, const std::string& name, F put)
{
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (!make_room(name)) {
            return false;
        }
        switch (put()) {
        case Put::Done:
            return true;
        case Put::Failed:
            return false;
        case Put::Taken:
            break;
        }
    }
    staging.nameTaken = true;
    errno = EEXIST;
    return false;
}

}  // namespace

bool place(Staging& staging, int fromFd, const std::string& from, const std::string& name)
{
    return put_at(staging, name, [&] {
        if (rename_synced(fromFd, from, vol(), name)) {
            return Put::Done;
        }
        return errno == EEXIST ? Put::Taken : Put::Failed;
    });
}

bool commit_to_volume(Staging& staging, klib::AtomicFile& file, const std::string& name)
{
    return put_at(staging, name, [&] {
        klib::AtomicFile::Status s = file.commit_new_at(vol(), name.c_str(), 0644);
        if (s == klib::AtomicFile::Status::Ok) {
            return Put::Done;
        }
        return s == klib::AtomicFile::Status::Rename && errno == EEXIST ? Put::Taken : Put::Failed;
    });
}

}  // namespace updt::stage
