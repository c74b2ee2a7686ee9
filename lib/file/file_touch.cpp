#include <klib/file.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/io.hpp"
#include "core/log.hpp"

int KLIBCFileTouch(const char* path)
{
    if (path == nullptr) {
        KLOG("Bad parameters");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (KLIBCFileIsRegular(path) == 1) {
        return 0;
    }
    klib::UniqueFd fd = klib::io::open_fd(path, O_WRONLY | O_CREAT, 0666);
    if (!fd) {
        KLOG("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
