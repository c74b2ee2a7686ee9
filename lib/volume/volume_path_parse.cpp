/*
 * Takes volume paths apart in two ways. One gives the number and kind from the leading component,
 * by a table of prefixes; the other rebuilds the root directory of the volume that a longer path
 * lies in, by trying one pattern after another. Both work on the text alone and do not touch the
 * disk.
 */
#include <klib/volume.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"

namespace {

struct Prefix {
    const char* text;
    int kind;
};

// Longer prefixes first: "/volume" is a prefix of all the others.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", KLIB_VOL_KIND_X},         {"/volumeUSB", KLIB_VOL_KIND_USB},
    {"/volumeSATA", KLIB_VOL_KIND_SATA},   {"/volumeGluster", KLIB_VOL_KIND_GLUSTER},
    {"/volume", KLIB_VOL_KIND_VOLUME},
};

bool starts_with(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void set_root(VOLUME_ROOT* out, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_root(VOLUME_ROOT* out, int kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A root too long for the field is cut off, still with its terminating NUL.
    std::vsnprintf(out->root, sizeof out->root, fmt, ap);
    va_end(ap);
    out->kind = kind;
}

}  // namespace

// Returns 1 when parsed, 0 for a path of no known form and -1 for null arguments, so callers must
// compare with 1.
int KLIBCVolumePathParse(const char* path, VOLUME_PATH* out)
{
    if (path == nullptr || out == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    for (const Prefix& p : kPrefixes) {
        if (!starts_with(path, p.text)) {
            continue;
        }
        const char* rest = path + std::strlen(p.text);
        // These two kinds need digits up to the next slash: "/volume12/a" gives 12, while
        // "/volume1.snap_2" is refused at the dot. A bare "/volume" passes with number 0.
        if (p.kind == KLIB_VOL_KIND_X || p.kind == KLIB_VOL_KIND_VOLUME) {
            for (const char* c = rest; *c != '\0' && *c != '/'; ++c) {
                if (std::isdigit(static_cast<unsigned char>(*c)) == 0) {
                    KLOG_PRI(LOG_DEBUG, "NOT supported volume path: %s", path);
                    return 0;
                }
            }
        }
        out->number = static_cast<int>(std::strtol(rest, nullptr, 10));
        out->kind = p.kind;
        return 1;
    }
    KLOG_PRI(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}

// sscanf counts conversions, not the literal text after the last one, so the closing slash in the
// patterns is optional: "/volume1" and "/volume1/a/b" both give the root "/volume1".
int KLIBCVolumeRootGet(const char* path, VOLUME_ROOT* out)
{
    if (path == nullptr || out == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    int a = 0;
    int b = 0;
    int c = 0;
    char comp[256] = {};
    // The snapshot form must be tried first, because "/volume1.snap_2" would also match the plain
    // pattern and lose its suffix.
    if (std::sscanf(path, "/volume%d.snap_%d/", &a, &b) == 2) {
        set_root(out, KLIB_VOL_KIND_VOLUME, "%s%d.snap_%d", "/volume", a, b);
    } else if (std::sscanf(path, "/volume%d/", &a) == 1) {
        set_root(out, KLIB_VOL_KIND_VOLUME, "%s%d", "/volume", a);
    } else if (std::sscanf(path, "/volumeGluster%d/", &a) == 1) {
        set_root(out, KLIB_VOL_KIND_GLUSTER, "%s%d", "/volumeGluster", a);
    } else if (std::sscanf(path, "/volumeX%d/", &a) == 1) {
        set_root(out, KLIB_VOL_KIND_X, "%s%d", "/volumeX", a);
    } else if (std::sscanf(path, "/volumeUSB%d/usbshare%d-%d/", &a, &b, &c) == 3) {
        // Rebuilding from the numbers drops the rest of the path: "/volumeUSB1/usbshare2-1/dir"
        // gives "/volumeUSB1/usbshare2-1".
        set_root(out, KLIB_VOL_KIND_USB, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    } else if (std::sscanf(path, "/volumeUSB%d/%255[^/]", &a, comp) == 2 && starts_with(comp, "usbshare")) {
        // Shares without the two numbers keep their component as written, such as
        // "/volumeUSB1/usbshare".
        set_root(out, KLIB_VOL_KIND_USB, "%s%d/%s", "/volumeUSB", a, comp);
    } else if (std::sscanf(path, "/volumeSATA%d/satashare%d-%d/", &a, &b, &c) == 3) {
        set_root(out, KLIB_VOL_KIND_SATA, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    } else if (std::sscanf(path, "/volumeSATA%d/%255[^/]", &a, comp) == 2 && std::strcmp(comp, "satashare") == 0) {
        set_root(out, KLIB_VOL_KIND_SATA, "%s%d/%s", "/volumeSATA", a, comp);
    } else if (starts_with(path, "/volumeSATA/satashare") &&
               std::sscanf(path, "/volumeSATA/satashare%d-%d/", &b, &c) == 2) {
        // Here the volume itself has no number, so only the share's two numbers are put back.
        set_root(out, KLIB_VOL_KIND_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", b, c);
    } else if (starts_with(path, "/volumeSATA/satashare")) {
        set_root(out, KLIB_VOL_KIND_SATA, "%s/%s", "/volumeSATA", "satashare");
    } else {
        return -1;
    }
    return 0;
}
