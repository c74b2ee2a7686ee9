// The full-volume check (-p): before the user confirms an upgrade, tell the
// front end whether anything on this appliance blocks it or deserves a
// note, in the user's language, through the customized reason file.
#include "updater/check_full_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <ha/ha.h>
#include <klib/conf.h>
#include <klib/file.h>
#include <klib/list.h>
#include <klib/proc.h>
#include <klib/service.h>
#include <klib/str.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "conf/conf_marker.hpp"
#include "core/log.hpp"
#include "core/unique.hpp"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_settings.h"

namespace {

constexpr int kFound = 62;
constexpr const char* kReasonFile = "/tmp/customized_reason";
constexpr const char* kPackageTool = "/usr/kest/bin/kestpkg";
constexpr const char* kSkipDrMarker = "/tmp/.skip_dr_upgrade_check";
constexpr int kLastLdapBlockedBuild = 15016;

struct Package {
    const char* id;
    const char* display;
};

constexpr Package kIncompatible[] = {{"Tambrel", "Tambrel"}, {"Orvessa", "Orvessa"}};
constexpr Package kNeverSupported[] = {{"Calbrin", "Calbrin"},
                                       {"Murrowen", "Murrowen"},
                                       {"GastelKeep", "Gastel Keep"},
                                       {"VoskaSync", "Voska Sync"},
                                       {"BrantelWard", "Brantel Ward"}};
// Packages the cluster does not support.
constexpr const char* kNotForCluster[] = {"Quillmere"};

// The customized reason file. The whole file is rebuilt from what this
// run set and replaces the name by rename, so that nothing planted in the
// shared /tmp is read back, followed or kept.
class ReasonFile {
public:
    void set(const char* key, const char* value)
    {
        bool placed = false;
        for (auto& [k, v] : entries_) {
            if (k == key) {
                v = value;
                placed = true;
            }
        }
        if (!placed) {
            entries_.emplace_back(key, value);
        }
        if (write() != 0) {
            KLIB_SET_ERR(KLIB_ERR_WRITE);
            KLOG("Failed to set key value " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        }
    }

private:
    int write() const
    {
        // Whatever was planted at the name since (a directory refuses the
        // rename) goes out of the way again.
        if (UPDTClaimStatusFile(kReasonFile) != 0) {
            return -1;
        }
        klib::AtomicFile out;
        if (out.open(kReasonFile) != klib::AtomicFile::Status::Ok) {
            return -1;
        }
        for (const auto& [k, v] : entries_) {
            if (std::fprintf(out.stream(), "%s=%s\n", k.c_str(), v.c_str()) < 0) {
                return -1;
            }
        }
        return out.commit_own(0644) == klib::AtomicFile::Status::Ok ? 0 : -1;
    }

    std::vector<std::pair<std::string, std::string>> entries_;
};

// A text of the strings file, empty when the key is missing.
template <size_t N>
void read_text(const char* strings, const char* key, char (&buf)[N])
{
    buf[0] = '\0';
    if (KLIBCFileGetKeyValue(strings, key, buf, static_cast<int>(N), 0) <= 0) {
        KLOG("Failed to find key " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        buf[0] = '\0';
    }
}

}  // namespace

// The texts come with the patch and may hold any conversion: the argument
// takes the place of the first "%s" and "%%" stands for "%", as printf
// would have it, while every other conversion is copied as it stands, so
// that no text can make the formatting read or write memory. The length
// written (cut to fit `size`).
size_t UPDTFormatText(char* out, size_t size, const char* text, const char* arg)
{
    if (size == 0) {
        return 0;
    }
    size_t n = 0;
    bool used = false;
    auto put = [&](char c) {
        if (n + 1 < size) {
            out[n++] = c;
        }
    };
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            put('%');
            ++p;
            continue;
        }
        if (!used && p[0] == '%' && p[1] == 's') {
            for (const char* a = arg; *a != '\0'; ++a) {
                put(*a);
            }
            used = true;
            ++p;
            continue;
        }
        put(*p);
    }
    out[n] = '\0';
    return n;
}

namespace {

const char* release_first(const UPDTSystemVersion& sys)
{
    if (sys.version <= 200) {
        return "2.1";
    }
    if (sys.version <= 402) {
        return "4.3";
    }
    if (sys.version <= 499) {
        return "5.0";
    }
    return sys.buildnumber >= 5565 ? "6.0-7321" : "5.2-5565";
}

bool package_enabled(const char* id)
{
    char path[256];
    std::snprintf(path, sizeof path, "/var/packages/%s/enabled", id);
    return KLIBCFileIsRegular(path) == 1;
}

struct ListHolder {
    KLIBCSzList* list = nullptr;
    ~ListHolder() { KLIBCSzListFree(list); }
};

// The first field of the Office release, 0 when it cannot be told.
long office_release()
{
    char version[32] = {};
    if (KLIBCFileGetKeyValue("/var/packages/Spreadsheet/INFO", "version", version, sizeof version, 0) <= 0) {
        KLOG("Failed to get Office version " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return 0;
    }
    ListHolder fields{KLIBCSzListAlloc(512)};
    if (fields.list == nullptr) {
        KLOG("Failed to allocate memory " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return 0;
    }
    if (KLIBCStrTok(version, ".", &fields.list) < 0) {
        KLOG("Failed to get Office token from %s. " KLIB_ERR_FMT, version, KLIB_ERR_ARGS);
        return 0;
    }
    const char* first = KLIBCSzListGet(fields.list, 0);
    if (first == nullptr) {
        KLOG("Failed to get Office version from %s", version);
        return 0;
    }
    return std::strtol(first, nullptr, 10);
}

// The informing checks: packages that stop working, room for the new
// packages, the Office release. The result, or -1 when the check could not
// be made.
int inform(ReasonFile& reason, const char* strings, const char* programPath)
{
    ListHolder incompatible{KLIBCSzListAlloc(512)};
    ListHolder never{KLIBCSzListAlloc(512)};
    if (incompatible.list == nullptr || never.list == nullptr) {
        KLOG("Failed to allocate list");
        return -1;
    }
    auto collect = [](const auto& table, KLIBCSzList** list) {
        for (const Package& p : table) {
            if (!package_enabled(p.id)) {
                continue;
            }
            char item[512];
            std::snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>", p.display);
            if (KLIBCSzListPush(list, item) < 0) {
                KLOG("Failed to append %s to list", item);
            }
        }
    };
    collect(kIncompatible, &incompatible.list);
    collect(kNeverSupported, &never.list);

    std::string section;
    if (incompatible.list->count > 0 || never.list->count > 0) {
        char incompatibleDesc[512];
        char neverDesc[512];
        read_text(strings, "incompatible_desc", incompatibleDesc);
        read_text(strings, "never_support_desc", neverDesc);
        char incompatibleItems[2048] = {};
        char neverItems[2048] = {};
        if (KLIBCSzListDump2Str(incompatible.list, "", incompatibleItems, sizeof incompatibleItems) < 0) {
            KLOG("Failed to dump incompatible list to string");
            incompatibleItems[0] = '\0';
        }
        if (KLIBCSzListDump2Str(never.list, "", neverItems, sizeof neverItems) < 0) {
            KLOG("Failed to dump never_support list to string");
            neverItems[0] = '\0';
        }
        char text[8192];
        if (incompatible.list->count > 0 && never.list->count > 0) {
            std::snprintf(text, sizeof text, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverDesc,
                          neverItems);
        } else if (incompatible.list->count > 0) {
            std::snprintf(text, sizeof text, "%s%s<br>", incompatibleDesc, incompatibleItems);
        } else {
            std::snprintf(text, sizeof text, "%s%s<br>", neverDesc, neverItems);
        }
        section = text;
    }

    klib::UniqueMalloc<char> path(::strdup(programPath));
    if (path.get() == nullptr) {
        KLOG("Failed to strdup, err=%m");
        return -1;
    }
    std::string dir = klib::io::dir_of(path.get());
    UPDTPatchVersion patch{};
    int code = 0;
    if (UPDTGetPatchVersion(dir.c_str(), &patch, &code) != 0) {
        KLOG("Failed to get patch info, errorNum = %d", code);
        return -1;
    }
    std::string volumeText;
    if (UPDTVolumeSpaceRule("CheckPackageSizeFullVolume", 2 * patch.packageextractsize) != UPDTSpace::Room) {
        char desc[512];
        read_text(strings, "full_volume_desc", desc);
        volumeText = std::string(desc) + "<br>";
    }

    std::string officeText;
    struct stat st {};
    if (::stat("/var/packages/Spreadsheet/INFO", &st) == 0) {
        long release = office_release();
        if (release != 0 && release <= 2) {
            char desc[512];
            read_text(strings,
                      KLIBCFileIsRegular("/var/packages/Ferrowind/INFO") == 1 ? "update_to_office3_and_replace_cloud"
                                                                              : "update_to_office3",
                      desc);
            officeText = std::string(desc) + "<br>";
        }
    }

    char all[8192];
    std::snprintf(all, sizeof all, "%s%s%s", section.c_str(), volumeText.c_str(), officeText.c_str());
    char note[1024];
    read_text(strings, "must_read_description_short", note);
    reason.set("leading_note", note);
    reason.set("can_continue", "yes");
    reason.set("reason", all);
    if (all[0] == '\0') {
        return 0;
    }
    KLOG("Inform user or block update flow");
    return kFound;
}

void block(ReasonFile& reason, const char* text)
{
    reason.set("can_continue", "no");
    reason.set("reason", text);
}

}  // namespace

int CheckPackageSizeFullVolume()
{
    // The passive node of a running cluster leaves the question to the
    // active one. Only a node known to be passive skips: anything another
    // user put at the active-role marker leaves the role unknown, and the
    // checks run.
    if (HAIsKnownPassive() == 1) {
        return 0;
    }
    klib::UniqueMalloc<char> first(::strdup(gRunSettings.szProgramPath));
    klib::UniqueMalloc<char> second(::strdup(gRunSettings.szProgramPath));
    if (first.get() == nullptr || second.get() == nullptr) {
        KLOG("Failed to strdup, err=%m");
        return kFound;
    }
    char strings[4096];
    std::snprintf(strings, sizeof strings, "%s/texts/%s/strings", klib::io::dir_of(first.get()).c_str(),
                  gRunSettings.szLanguage);
    // The front end must read this run's answer: an earlier file of ours
    // goes, anything else at the name is moved out of the way.
    if (UPDTClaimStatusFile(kReasonFile) == 0) {
        (void)::unlink(kReasonFile);
    }
    if (KLIBCFileIsRegular(strings) != 1) {
        KLIB_SET_ERR(KLIB_ERR_NO_ENTRY);
        KLOG("Failed to get strings! %s" KLIB_ERR_FMT, strings, KLIB_ERR_ARGS);
        return kFound;
    }
    ReasonFile reason;

    UPDTSystemVersion sys{};
    int code = 0;
    if (UPDTGetSystemVersion("/", &sys, &code) != 0) {
        KLOG("Failed to get system info, errorNum = %d", code);
        KLOG("Failed to parse version to update");
        return kFound;
    }

    if (sys.buildnumber <= UPDT_LAST_TOO_OLD_BUILD) {
        KLOG("orgKOSVersion=%d", sys.version);
        char text[512];
        read_text(strings, "not_enough_version", text);
        char os[128];
        std::snprintf(os, sizeof os, "%s %s", sys.os_name, release_first(sys));
        char why[8192];
        UPDTFormatText(why, sizeof why, text, os);
        block(reason, why);
        if (why[0] != '\0') {
            KLOG("Version not enough");
            return kFound;
        }
    }

    char volume[32];
    if (!UPDTLunSpaceRule(volume)) {
        if (volume[0] != '\0') {
            char text[512];
            read_text(strings, "full_volume_desc", text);
            char why[8192];
            std::snprintf(why, sizeof why, "%s<br>[%s]", text, volume);
            block(reason, why);
        }
        KLOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return kFound;
    }

    if (HAIsRunning() == 1) {
        UPDTSystemVersion again{};
        if (UPDTGetSystemVersion("/", &again, &code) != 0) {
            KLOG("Failed to get system info, errorNum = %d", code);
            KLOG("Failed to check ldap server enable state.");
            return kFound;
        }
        if (again.buildnumber <= kLastLdapBlockedBuild && service_is_enabled("ldap-server") == 1) {
            char text[512];
            read_text(strings, "ldap_with_kha_desc", text);
            block(reason, (std::string(text) + "<br>").c_str());
            KLOG("Failed to check ldap server enable state.");
            return kFound;
        }

        char names[512] = {};
        for (const char* id : kNotForCluster) {
            if (KLIBCProcRun(kPackageTool, "version", id) == 0) {
                size_t used = std::strlen(names);
                std::snprintf(names + used, sizeof names - used, used == 0 ? "%s" : ", %s", id);
            }
        }
        if (names[0] != '\0') {
            char text[512];
            read_text(strings, "not_supported_pkg_for_kha", text);
            char why[512];
            UPDTFormatText(why, sizeof why, text, names);
            block(reason, why);
            KLOG("Failed to check if any conflict pkg exists.");
            return kFound;
        }
    }

    // Only root's own marker skips the block: anyone can create a file in /tmp.
    if (KLIBCConfSystemDRRunning() == 1 && !klib::conf::trusted_marker(kSkipDrMarker)) {
        char text[512];
        read_text(strings, "block_new_kos_dr_desc", text);
        block(reason, (std::string(text) + "<br>").c_str());
        KLOG("Failed to upgrade due to some reason in VelnorDR.");
        return kFound;
    }

    int rc = inform(reason, strings, second.get());
    if (rc < 0) {
        KLOG("soft check failed");
        return kFound;
    }
    return rc;
}
