// Version records of the installed system and of the patch, and the rule
// that decides whether one may be upgraded to the other.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <klib/file.h>

#include "core/log.hpp"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_settings.h"

namespace {

// A key that must be present with a value and fit its buffer.
bool read_key(const char* path, const char* key, char* buf, int size)
{
    // Zero or less counts as a failure, so an empty value is refused too. productversion may be
    // empty and is therefore read without this helper.
    return KLIBCFileGetKeyValue(path, key, buf, size, 0) > 0;
}

int to_int(const char* s)
{
    // Text without digits gives 0, which the callers rely on: a build number of 0 or a version
    // below 100 is refused after the conversion.
    return static_cast<int>(std::strtol(s, nullptr, 10));
}

// The largest unpacked size taken, in KiB (1 PiB, far beyond any patch):
// small enough that the sums, doublings and conversions to bytes of the
// space checks and the progress values stay inside 64 bits.
constexpr long long kMaxExtractSizeKb = 1LL << 40;

// A size of the patch's VERSION: base-10 digits with optional leading
// blanks and sign, nothing but blanks after them, neither negative nor too
// large. False for anything else: such a size is a failed read of the
// record, never a wrapped sum or a negative progress value.
bool to_size(const char* s, int64_t& value)
{
    char* end = nullptr;
    // strtoll reports overflow through errno and doesn't clear it on success, so a stale value
    // would make a good size look bad.
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // end == s means that no digit was found, as in a blank value.
    if (end == s || errno != 0 || v < 0 || v > kMaxExtractSizeKb) {
        return false;
    }
    // "2048 " is accepted, "2048K" is not.
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    // Written on success alone; a refused size leaves the field at the zero set by the caller.
    value = v;
    return true;
}

// Lets a caller set the result code and return -1 in one statement.
int fail(int* code, int value)
{
    if (code != nullptr) {
        *code = value;
    }
    return -1;
}

}  // namespace

// Fills the record from two files under root: the model and OS name from kestinfo.conf, the
// version numbers from VERSION. The first missing required key ends the read, leaving the record
// partly filled.
int UPDTGetSystemVersion(const char* root, UPDTSystemVersion* rec, int* code)
{
    // This failure leaves code untouched, as code itself may be the null pointer.
    if (root == nullptr || rec == nullptr || code == nullptr) {
        KLOG("bad parameters");
        return -1;
    }
    *rec = UPDTSystemVersion{};
    char conf[128];
    // The doubled slashes are harmless: a path such as "/tmpRoot//etc.defaults/kestinfo.conf"
    // names the same file as with single ones.
    std::snprintf(conf, sizeof conf, "%s/%s", root, "/etc.defaults/kestinfo.conf");
    if (!read_key(conf, "unique", rec->unique, sizeof rec->unique)) {
        KLOG("fail to read company in %s", conf);
        return fail(code, UPDT_ERR_SYSTEM_UNIQUE);
    }
    // The OS name is optional and gets a default, whereas a missing model ends the read.
    if (!read_key(conf, "os_name", rec->os_name, sizeof rec->os_name)) {
        UPDTCopyText(rec->os_name, sizeof rec->os_name, "KOS");
    }
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s", root, "/etc.defaults/VERSION");
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char build[9] = {};
    if (!read_key(path, "majorversion", major, sizeof major)) {
        KLOG("fail to read major version in %s", path);
        return fail(code, UPDT_ERR_SYSTEM_VERSION);
    }
    if (!read_key(path, "minorversion", minor, sizeof minor)) {
        KLOG("fail to read minor version in %s", path);
        return fail(code, UPDT_ERR_SYSTEM_VERSION);
    }
    if (!read_key(path, "buildphase", phase, sizeof phase)) {
        KLOG("fail to read buildphase in %s", path);
        return fail(code, UPDT_ERR_SYSTEM_VERSION);
    }
    // Optional: an empty value is fine and a failed read is logged and stored as empty.
    // UPDTCheckUpgradePath then builds its log line from the numbers instead.
    if (KLIBCFileGetKeyValue(path, "productversion", rec->productversion, sizeof rec->productversion, 0) < 0) {
        KLOG("fail to read porduct version in %s", path);
        rec->productversion[0] = '\0';
    }
    if (!read_key(path, "buildnumber", build, sizeof build)) {
        KLOG("fail to read buildnumber in %s", path);
        return fail(code, UPDT_ERR_SYSTEM_VERSION);
    }
    rec->majorversion = to_int(major);
    rec->minorversion = to_int(minor);
    rec->buildphase = to_int(phase);
    rec->buildnumber = to_int(build);
    // Major and minor as one comparable number: 6.2 becomes 602. The remainder keeps a large minor
    // from spilling into the major part, so 6.105 gives 605.
    rec->version = rec->majorversion * 100 + rec->minorversion % 100;
    // Catches values that were present but not numeric, since to_int turns them into 0. A major
    // version of 0 stays below 100 and is refused here as well.
    if (rec->buildnumber == 0 || rec->version < 100) {
        KLOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        return fail(code, UPDT_ERR_SYSTEM_VERSION);
    }
    return 0;
}

// Unlike the installed system's record, all the data comes from one file, and the four unpacked
// sizes are required. The space checks depend on those sizes, so a bad one fails the whole record.
int UPDTGetPatchVersion(const char* dir, UPDTPatchVersion* rec, int* code)
{
    if (dir == nullptr || rec == nullptr || code == nullptr) {
        KLOG("bad parameters");
        return -1;
    }
    *rec = UPDTPatchVersion{};
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", dir, "VERSION");
    struct stat st {};
    // The mask keeps the file type and the owner's read bit: a regular file with mode 0644 is
    // 0x81A4, which leaves 0x8100. An empty file is refused before any key is looked up.
    if (::stat(path, &st) != 0 || (st.st_mode & 0xF100) != 0x8100 || st.st_size == 0) {
        KLOG("the file [%s]", path);
        return fail(code, UPDT_ERR_PATCH_VERSION);
    }
    // A missing model has its own result code; the other failures in this file's VERSION share
    // one.
    if (!read_key(path, "unique", rec->unique, sizeof rec->unique)) {
        return fail(code, UPDT_ERR_PATCH_UNIQUE);
    }
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char build[9] = {};
    // One buffer per size, in the same order as the size entries of the table below and as
    // sizeFields.
    char sizes[4][128] = {};
    struct Required {
        const char* key;
        char* buf;
        int size;
        const char* failure;
    };
    const Required before[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
    };
    // The build number must stay first and the sizes must keep their order, because the conversion
    // loop finds its messages by position.
    const Required after[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", sizes[0], sizeof sizes[0], "Fail to get patch size"},
        {"packageextractsize", sizes[1], sizeof sizes[1], "Fail to get package size"},
        {"indexdbextractsize", sizes[2], sizeof sizes[2], "Fail to get indexdb size"},
        {"kesthdpackimgextractsize", sizes[3], sizeof sizes[3], "Fail to get kesthdpack size"},
    };
    for (const Required& r : before) {
        if (!read_key(path, r.key, r.buf, r.size)) {
            KLOG("%s", r.failure);
            return fail(code, UPDT_ERR_PATCH_VERSION);
        }
    }
    if (KLIBCFileGetKeyValue(path, "productversion", rec->productversion, sizeof rec->productversion, 0) < 0) {
        KLOG("Fail to read new product version");
        rec->productversion[0] = '\0';
    }
    for (const Required& r : after) {
        if (!read_key(path, r.key, r.buf, r.size)) {
            KLOG("%s", r.failure);
            return fail(code, UPDT_ERR_PATCH_VERSION);
        }
    }
    rec->majorversion = to_int(major);
    rec->minorversion = to_int(minor);
    rec->buildphase = to_int(phase);
    rec->buildnumber = to_int(build);
    rec->version = rec->majorversion * 100 + rec->minorversion % 100;
    // Pairs each text in sizes with its field by index; a new size must be added to both, to the
    // table above and to the loop's bound.
    int64_t* const sizeFields[4] = {&rec->extractsize, &rec->packageextractsize, &rec->indexdbextractsize,
                                    &rec->kesthdpackimgextractsize};
    for (int i = 0; i < 4; ++i) {
        if (!to_size(sizes[i], *sizeFields[i])) {
            // The offset skips the build number's entry: i = 0 gives after[1], the message for
            // extractsize.
            KLOG("%s", after[i + 1].failure);
            return fail(code, UPDT_ERR_PATCH_VERSION);
        }
    }
    // The same test as for the installed system: a version of at most 99 means a major version of
    // 0.
    if (rec->buildnumber == 0 || rec->version <= 99) {
        KLOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        return fail(code, UPDT_ERR_PATCH_VERSION);
    }
    return 0;
}

namespace {

// Picks the next release on the way up from the installed version number. The tests run upwards,
// so each one relies on the lower versions having returned: 4.2 is 402 and is sent to 4.3, while
// 4.3 is 403 and is sent to 5.0.
const char* stepping_stone(const UPDTSystemVersion* sys)
{
    if (sys->version <= 200) {
        return "Please upgrade to KOS 2.1 first.";
    }
    if (sys->version <= 402) {
        return "Please upgrade to KOS 4.3 first.";
    }
    if (sys->version <= 499) {
        return "Please upgrade to KOS 5.0 first.";
    }
    // From 5.0 on the build decides: below 5565 the user is sent to that build first, from 5565 on
    // to 7321, the first build that the too-old rule lets through.
    return sys->buildnumber >= 5565 ? "Please upgrade to KOS 6.0-7321 first." : "Please upgrade to KOS 5.2-5565 first.";
}


}  // namespace

int UPDTCheckUpgradePath(const UPDTSystemVersion* sys, const UPDTPatchVersion* patch, bool networkInstall,
                         bool sameBuildAllowed, int* code)
{
    if (sys == nullptr || patch == nullptr || code == nullptr) {
        KLOG("bad parameters");
        return -1;
    }
    if (sys->majorversion <= 1 || patch->majorversion <= 1) {
        KLOG("orgMajorVersion=%d, patch version: %d", sys->majorversion, patch->majorversion);
        return fail(code, UPDT_ERR_MAJOR_VERSION);
    }
    if (!networkInstall && sys->buildnumber <= UPDT_LAST_TOO_OLD_BUILD) {
        KLOG("orgKOSVersion=%d", sys->version);
        if (UPDTSetMessage(stepping_stone(sys)) < 0) {
            KLOG("Failed to KLIBCFileSetKeyValue" KLIB_ERR_FMT, KLIB_ERR_ARGS);
        }
        return fail(code, UPDT_ERR_TOO_OLD);
    }
    KLOG("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
    bool relaxed = networkInstall || sameBuildAllowed;
    if (relaxed ? patch->buildnumber < sys->buildnumber : patch->buildnumber <= sys->buildnumber) {
        return fail(code, UPDT_ERR_BUILD_NUMBER);
    }
    char line[256];
    if (sys->productversion[0] != '\0') {
        std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys->productversion,
                      sys->buildnumber, patch->productversion, patch->buildnumber);
    } else {
        std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->majorversion,
                      sys->minorversion, sys->buildphase, sys->buildnumber, patch->productversion,
                      patch->buildnumber);
    }
    UPDTUpdateLog(line);
    return 0;
}

bool UPDTSameModel(const char* installed, const char* patch)
{
    // The record's buffers hold 128 characters and a terminator, so this covers the whole
    // identifier. Empty ones would compare equal, but both readers refuse a record without a
    // model.
    if (::strncasecmp(installed, patch, 128) == 0) {
        return true;
    }
    KLOG("Org Unique = [%s], New Unique=[%s]", installed, patch);
    return false;
}
