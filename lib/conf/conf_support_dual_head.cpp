#include <klib/conf.h>
#include <klib/file.h>

#include <sys/stat.h>
#include <unistd.h>

#include "conf/conf_marker.hpp"
#include "core/io.hpp"
#include "core/log.hpp"

namespace klib::conf {

bool trusted_marker(const char* path)
{
    return io::is_sole_regular(path, 0);
}

int marker_fact(const char* yesMarker, const char* noMarker, const char* file, const char* key)
{
    // Anyone can create a name in /tmp: only root's own regular file speaks
    // for the fact, anything else there is left alone and the file is read.
    if (trusted_marker(yesMarker)) {
        return 1;
    }
    if (trusted_marker(noMarker)) {
        return 0;
    }
    int yes = KLIBCFileCheckKeyValue(file, key, "yes", 0) == 1 ? 1 : 0;
    const char* marker = yes ? yesMarker : noMarker;
    if (KLIBCFileTouch(marker) != 0) {
        KLOG("Failed to touch '%s'", marker);
    }
    return yes;
}

}  // namespace klib::conf

namespace {

int gDualHead = -1;

}  // namespace

int KLIBCConfSupportDualHead()
{
    if (gDualHead < 0) {
        gDualHead = klib::conf::marker_fact("/tmp/.dualhead", "/tmp/.not.dualhead", KLIB_CONF_DEFAULTS,
                                            "support_dual_head");
    }
    return gDualHead;
}
