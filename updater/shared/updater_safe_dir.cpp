// Whether a directory of the run can be changed by anyone but root (see
// updater_safe_dir.h).
#include "updater/shared/updater_safe_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

bool UPDTDirIsSafe(const char* dir, UPDTTopRule rule, std::string& why)
{
    if (dir == nullptr || dir[0] != '/') {
        why = "it is not a whole path";
        return false;
    }
    // Every directory from the root down to `dir`.
    std::vector<std::string> chain = {"/"};
    for (const char* p = dir + 1; *p != '\0'; ++p) {
        if (*p == '/') {
            chain.emplace_back(dir, static_cast<size_t>(p - dir));
        }
    }
    if (std::strcmp(dir, "/") != 0) {
        chain.emplace_back(dir);
    }
    const uid_t root = ::geteuid();
    mode_t above = 0;
    char text[96];
    for (size_t i = 0; i < chain.size(); ++i) {
        struct stat st {};
        if (::lstat(chain[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != root) {
            why = chain[i] + " is not root's own directory";
            return false;
        }
        // A name in a directory others may write to can be renamed or
        // replaced by them, unless the sticky bit keeps root's names root's.
        if (i > 0 && (above & (S_IWGRP | S_IWOTH)) != 0 && (above & S_ISVTX) == 0) {
            why = "others may replace " + chain[i];
            return false;
        }
        above = st.st_mode;
    }
    bool othersWrite = (above & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (rule == UPDTTopRule::RootOnly || (above & S_ISVTX) == 0)) {
        std::snprintf(text, sizeof text, "others may write to it (mode %04o)", static_cast<unsigned>(above & 07777));
        why = text;
        return false;
    }
    return true;
}

std::string UPDTUnsafeVolumeMessage(const char* volume)
{
    return std::string("The volume ") + volume +
           " can be changed by other users of the system, so the update cannot keep its files there safely. Nothing "
           "was changed. Let only root change the volume's top folder (owned by root, not writable by others "
           "unless the sticky bit is set), then run the update again.";
}
