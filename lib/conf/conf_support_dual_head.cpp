#include <klib/conf.h>
#include <klib/file.h>

#include <unistd.h>

#include "conf/conf_marker.hpp"
#include "core/log.hpp"

namespace klib::conf {

int marker_fact(const char* yesMarker, const char* noMarker, const char* file, const char* key)
{
    if (::access(yesMarker, F_OK) == 0) {
        return 1;
    }
    if (::access(noMarker, F_OK) == 0) {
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
