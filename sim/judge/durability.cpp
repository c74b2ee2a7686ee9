#include "judge/durability.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>

#include "format/cut_log.hpp"

namespace fs = std::filesystem;

namespace sandbox::sweep {

std::vector<std::string> trusted_names(const Subject& s)
{
    if (!s.trusted.empty()) {
        return s.trusted;
    }
    return {s.patchDir + "/*", s.volume + "/*", "/tmpRoot/*", "*/bootmnt/*"};
}

std::vector<std::string> durability(const std::string& cutLog, const std::vector<std::string>& trusted,
                                    size_t* checked)
{
    using Event = kestsim::Change;
    std::vector<Event> events = kestsim::parse_changes(cutLog);
    auto is_trusted = [&](const std::string& path) {
        return std::any_of(trusted.begin(), trusted.end(),
                           [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0; });
    };
    auto parent = [](const std::string& path) { return fs::path(path).parent_path().string(); };
    // A sync that makes the entries of `dir` durable: an fsync of the
    // directory, a sync, or the unmount of a file system below which it lies.
    auto syncs = [](const Event& e, const std::string& dir) {
        return (e.op == "fsync" && e.path == dir) || e.op == "sync" ||
               (e.op == "umount" && (dir == e.path || dir.rfind(e.path + "/", 0) == 0));
    };
    std::vector<std::string> out;
    size_t count = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.op != "rename" || !is_trusted(e.path)) {
            continue;
        }
        ++count;
        size_t lastOpen = 0;
        bool opened = false;
        for (size_t k = 0; k < i; ++k) {
            if (events[k].op == "open" && events[k].path == e.from) {
                lastOpen = k;
                opened = true;
            }
        }
        bool synced = false;
        for (size_t k = opened ? lastOpen + 1 : 0; k < i && !synced; ++k) {
            synced = events[k].op == "fsync" && events[k].path == e.from;
        }
        // The directory must be synced before anything elsewhere that a
        // later boot or run would read as coming after the rename.
        std::string dir = parent(e.path);
        size_t syncedAt = events.size();
        size_t relying = events.size();
        for (size_t k = i + 1; k < events.size(); ++k) {
            const Event& x = events[k];
            if (syncs(x, dir)) {
                syncedAt = k;
                break;
            }
            bool change = x.op != "fsync" && x.op != "sync" && x.op != "umount";
            if (relying == events.size() && change && is_trusted(x.path) && parent(x.path) != dir) {
                relying = k;
            }
        }
        std::string what;
        if (!synced) {
            what += " " + e.from + " was not synced first;";
        }
        if (syncedAt == events.size()) {
            what += " its directory " + dir + " was not synced after";
        } else if (relying < syncedAt) {
            what += " its directory " + dir + " was not synced before " + events[relying].op + " " +
                    events[relying].path + ", which relies on it";
        }
        if (!what.empty()) {
            if (what.back() == ';') {
                what.pop_back();
            }
            out.push_back("rename " + e.from + " -> " + e.path + ":" + what);
        }
    }
    if (checked != nullptr) {
        *checked = count;
    }
    return out;
}

}  // namespace sandbox::sweep
