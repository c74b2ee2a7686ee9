/*
 * Stores one layer of a service's configuration so that readers see either the old file or the
 * whole new one. The object is written to a temporary file in the same directory, synced, closed
 * and renamed over the target; TempFile deletes the temporary file if a step before the rename, or
 * the rename itself, fails. The directory is created when missing.
 */
#include <klib/fs.h>
#include <klib/service.h>

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/io.hpp"
#include "servicecfg/servicecfg_internal.hpp"

namespace {

// The temporary file goes with every failure: nothing but the final rename
// may leave a trace beside the service's files.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile()
    {
        if (!path_.empty()) {
            int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void keep() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace

int servicecfg_root_object_set(const char* service, json_object* obj, int type)
{
    SERVICECFG_CHECK_ARG(nullptr != service, -1);
    SERVICECFG_CHECK_ARG(nullptr != obj, -1);
    char path[4096];
    if (servicecfg_config_path_get(type, service, path, sizeof path) != 0) {
        return -1;
    }
    char copy[4096];
    // dirname may write into its argument, and path is needed intact below.
    std::memcpy(copy, path, sizeof copy);
    const char* dir = ::dirname(copy);
    if (dir == nullptr || *dir == '\0') {
        KLOG("faild to get dir path [%s]", path);
        return -1;
    }
    if (KESTFSMkdirP(dir, nullptr, false, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755) != 0 &&
        errno != EEXIST) {
        KLOG("KESTFSMkdirP(%s) failed. " KLIB_ERR_FMT " (%m)", dir, KLIB_ERR_ARGS);
        return -1;
    }
    std::string tmpl = std::string(path) + ".XXXXXX";
    klib::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    // mkostemp has by now put the real name into tmpl; made earlier, the guard would hold the
    // unfilled template.
    TempFile temp(tmpl);
    // The sync must come before the rename, or a crash could leave the final name on a file whose
    // data never reached the disk.
    if (json_object_to_fd(fd.get(), obj, JSON_C_TO_STRING_PRETTY) != 0 ||
        klib::io::retry([&] { return ::fsync(fd.get()); }) != 0 || fd.close() != 0) {
        KLIB_SET_ERR(KLIB_ERR_WRITE);
        return -1;
    }
    if (::rename(tmpl.c_str(), path) != 0) {
        KLIB_SET_ERR(KLIB_ERR_RENAME);
        return -1;
    }
    temp.keep();
    (void)klib::io::fsync_dir(dir);
    // mkostemp creates the file with mode 0600, which shuts out other users. The new content is
    // already in place, so -1 from here does not mean that the old file remains.
    if (::chmod(path, 0644) != 0) {
        KLOG("Fail to chmod [%s]. errno=%m", path);
        return -1;
    }
    return 0;
}
