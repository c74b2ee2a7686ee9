// The files of an installed update (installed.hpp): the eMMC boot files,
// the staged archive and payload, the patch directory and the recover
// patch.
#include "judge/installed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <klib/cksum.h>

#include "base/text.hpp"
#include "judge/compare.hpp"
#include "judge/digest.hpp"
#include "judge/untouched.hpp"

namespace sandbox::sweep {

using kestsim::join_list;

namespace {

// The boot files of the eMMC boot partition an upgrade installs.
constexpr const char* kBootImages[] = {"zImage", "rd.bin", "vendor"};
// The payload staging moves, and where.
constexpr std::pair<const char*, const char*> kPayload[] = {
    {"packages", "KestUpgradePackages"},
    {"indexdb.txz", "KestUpgradeIndexdb.txz"},
    {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool"}};
// The staged root archive, moved or unpacked, and its checksum file.
constexpr const char* kMovedArchive = "KestUpgrade.tar.gz";
constexpr const char* kUnpackedArchive = "KestUpgrade.tar";
// The patch's files that are no part of the recover patch (a directory is
// part of it only when it is the sas tool).
constexpr const char* kNotRecovered[] = {"hda1.tgz",     "indexdb.txz",  "kesthdpack_img.txz",
                                         "checksum.kest", "Kestrune.sig", "RedBoot.msys"};
constexpr const char* kSasTool = "sas_fw_upgrade_tool";

std::string top_of(const std::string& rel)
{
    return rel.substr(0, rel.find('/'));
}

// The subtree `top` (the entry itself and everything below it) of a tree.
std::map<std::string, std::string> subtree(const std::map<std::string, std::string>& t, const std::string& top)
{
    std::map<std::string, std::string> out;
    for (auto it = t.lower_bound(top); it != t.end() && top_of(it->first) == top; ++it) {
        out.insert(*it);
    }
    return out;
}

// The tree with its top `from` renamed `to`.
std::map<std::string, std::string> renamed(const std::map<std::string, std::string>& t, const std::string& from,
                                           const std::string& to)
{
    std::map<std::string, std::string> out;
    for (const auto& [rel, d] : subtree(t, from)) {
        out[to + rel.substr(from.size())] = d;
    }
    return out;
}

// Why the checksum file of `dir` does not verify the files it lists as
// the next boot verifies them (the CRC-32 and size of each, those of the
// tree `files`, and the sample, with its trailer's totals when it has
// one); "" when it does. `shown` is the directory's name in the answer.
std::string list_check(Sandbox& sb, const std::string& at, const std::map<std::string, std::string>& files,
                       const std::string& shown)
{
    auto path = [&shown](const std::string& name) { return shown.empty() ? name : shown + "/" + name; };
    const std::string list = path(KLIB_CKSUM_LIST);
    if (files.count(KLIB_CKSUM_LIST) == 0) {
        return "there is no " + list;
    }
    std::istringstream in(sb.read(at + "/" + KLIB_CKSUM_LIST));
    long long sizes = 0;
    long long offsets = 0;
    long long sums = 0;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string crc;
        std::string size;
        std::string name;
        long long field4 = 0;
        long long sum = 0;
        if (!line.empty() && line[0] == '#') {
            std::string word;
            long long a = 0;
            long long b = 0;
            long long c = 0;
            std::istringstream t(line.substr(1));
            bool ok = t >> word >> a >> b >> c && word == "Kestcksum" && a == sizes && b == offsets && c == sums && any;
            return ok ? "" : list + " has a wrong trailer";
        }
        if (!(f >> crc >> size >> name >> field4 >> sum)) {
            return list + " has a malformed line";
        }
        auto it = files.find(name);
        if (it == files.end()) {
            return list + " lists " + name + ", which is missing";
        }
        if (content_of(it->second) != size + ":" + crc) {
            return path(name) + " does not match its line in " + list + " (size or CRC)";
        }
        int64_t offset = field4;
        int64_t sampled = 0;
        int64_t length = 0;
        const std::string staged = sb.host(at + "/" + name);
        struct stat st {};
        if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            KLIBCCksumSample(staged.c_str(), &offset, &sampled, &length) != 0 || sampled != sum) {
            return path(name) + " does not match the sample of its line in " + list;
        }
        sizes += length;
        offsets += field4;
        sums += sum;
        any = true;
    }
    return any ? "" : list + " lists nothing";
}

// Whether an entry the update staged or installed from the patch's
// `patch` is it: the same content, and the patch's mode and owner, or those
// of a file the update makes (a copy is root's and takes the umask).
bool from_patch(const std::string& patch, const std::string& staged)
{
    return content_of(patch) == content_of(staged) && (patch == staged || made_by_update(staged));
}

// Why a file the update made is not as it makes them: "" when it is.
std::string not_made(const std::string& shown, const std::string& digest)
{
    if (made_by_update(digest)) {
        return {};
    }
    return shown + " (" + meta_words(digest) + ") is not as the update makes its files: root's, writable by root alone";
}

// The eMMC boot partition after a run that installed the patch: exactly
// the files it held, with the patch's boot images, and a checksum file
// that verifies them.
Finding judge_emmc(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have)
{
    if (s.emmcDevice.empty()) {
        return {};
    }
    std::map<std::string, std::string> want = origin.emmc;
    std::set<std::string> installed;
    for (const char* name : kBootImages) {
        if (auto it = origin.patch.find(name); it != origin.patch.end()) {
            want[name] = it->second;
            installed.insert(name);
        }
    }
    want[KLIB_CKSUM_LIST] = "";
    auto list = [](const std::string& rel) { return rel == KLIB_CKSUM_LIST; };
    auto same = [&installed](const std::string& name, const std::string& w, const std::string& h) {
        return installed.count(name) != 0 ? from_patch(w, h) : w == h;
    };
    if (auto d = described_diff(want, have.emmc, list, same); !d.empty()) {
        std::vector<std::string> stray;
        for (const std::string& line : d) {
            if (line[0] == '+') {
                stray.push_back(line.substr(2));
            }
        }
        if (!stray.empty()) {
            return {kEmmc, "the eMMC boot partition holds " + join_list(stray) +
                               ", which the update does not install"};
        }
        return {kEmmc, "the eMMC boot files (" + join_list(d) + ") differ from the patch's and those installed before"};
    }
    const std::string mnt = "/.sweep/mnt";
    sb.mountDevice(s.emmcDevice, mnt);
    std::string why = list_check(sb, mnt, have.emmc, "");
    sb.unmount(mnt);
    if (!why.empty()) {
        return {kEmmc, "the eMMC boot files do not verify: " + why};
    }
    if (std::string why = not_made(std::string("the eMMC boot partition's ") + KLIB_CKSUM_LIST,
                                   have.emmc.at(KLIB_CKSUM_LIST));
        !why.empty()) {
        return {kEmmc, why};
    }
    return {};
}

// Whether a name at the top of the upgrade volume is one staging makes.
bool staging_name(const std::string& rel)
{
    std::string top = top_of(rel);
    if (top == kMovedArchive || top == kUnpackedArchive || top == KLIB_CKSUM_LIST) {
        return true;
    }
    return std::any_of(std::begin(kPayload), std::end(kPayload),
                       [&](const auto& p) { return top == p.second; });
}

std::map<std::string, std::string> without_staging(const std::map<std::string, std::string>& t)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : t) {
        if (!staging_name(entry.first)) {
            out.insert(entry);
        }
    }
    return out;
}

// The upgrade volume after a run that installed the patch: what it held
// stays as it was; the archive (moved or unpacked) with a checksum file
// that verifies it, and the payload, are staged, nothing else; no
// kestb@ckup is left unless there was one.
Finding judge_volume(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have)
{
    if (auto d = described_diff(without_staging(origin.volume), without_staging(have.volume)); !d.empty()) {
        return {kVolume, "the upgrade volume (" + join_list(d) + ") differs from before the run"};
    }
    std::map<std::string, std::string> want;
    if (auto archive = origin.patch.find("hda1.tgz"); archive != origin.patch.end()) {
        bool moved = have.volume.count(kMovedArchive) != 0;
        bool unpacked = have.volume.count(kUnpackedArchive) != 0;
        if (!moved && !unpacked) {
            return {kStaged, std::string("nothing is staged: no ") + kUnpackedArchive + " or " + kMovedArchive + " on " +
                                 s.volume};
        }
        if (moved && unpacked) {
            return {kStaged, std::string("both ") + kUnpackedArchive + " and " + kMovedArchive + " are staged"};
        }
        if (moved && content_of(have.volume.at(kMovedArchive)) != content_of(archive->second)) {
            return {kStaged, std::string("the staged ") + kMovedArchive + " differs from the patch's hda1.tgz"};
        }
        if (moved && !from_patch(archive->second, have.volume.at(kMovedArchive))) {
            return {kStaged, s.volume + "/" + kMovedArchive + " (" + meta_words(have.volume.at(kMovedArchive)) +
                                 ") has neither the mode and owner of the patch's hda1.tgz (" +
                                 meta_words(archive->second) + ") nor those of a file the update makes"};
        }
        if (std::string why = list_check(sb, s.volume, have.volume, s.volume); !why.empty()) {
            return {kStaged, "the staged archive does not verify: " + why};
        }
        // The unpacked archive and the checksum file are the update's own.
        std::vector<const char*> made = {KLIB_CKSUM_LIST};
        if (unpacked) {
            made.push_back(kUnpackedArchive);
        }
        for (const char* name : made) {
            if (std::string why = not_made(s.volume + "/" + name, have.volume.at(name)); !why.empty()) {
                return {kStaged, "the staged " + why};
            }
        }
        want[moved ? kMovedArchive : kUnpackedArchive] = have.volume.at(moved ? kMovedArchive : kUnpackedArchive);
        want[KLIB_CKSUM_LIST] = have.volume.at(KLIB_CKSUM_LIST);
    }
    for (const auto& [from, to] : kPayload) {
        std::map<std::string, std::string> payload = renamed(origin.patch, from, to);
        auto staged = [](const std::string&, const std::string& w, const std::string& h) { return from_patch(w, h); };
        if (auto d = described_diff(payload, subtree(have.volume, to), {}, staged); !d.empty() && !payload.empty()) {
            return {kStaged, s.volume + "/" + to + " (" + join_list(d) + ") differs from the patch's " + from};
        }
        // What is compared below is what was staged, as staged.
        for (const auto& [rel, d] : payload) {
            auto it = have.volume.find(rel);
            want[rel] = it != have.volume.end() ? it->second : d;
        }
    }
    // What an earlier update staged and this patch does not stage again stays.
    std::set<std::string> tops;
    for (const auto& entry : want) {
        tops.insert(top_of(entry.first));
    }
    for (const auto& entry : origin.volume) {
        if (staging_name(entry.first) && tops.count(top_of(entry.first)) == 0) {
            want.insert(entry);
        }
    }
    std::map<std::string, std::string> staged;
    for (const auto& entry : have.volume) {
        if (staging_name(entry.first)) {
            staged.insert(entry);
        }
    }
    if (auto d = described_diff(want, staged); !d.empty()) {
        return {kStaged, "the staged files (" + join_list(d) + ") are not what the patch stages"};
    }
    if (have.hasBootBackup && !origin.hasBootBackup) {
        return {kBackup, s.volume + "/kestb@ckup or /.kest.record is left behind"};
    }
    return {};
}

// The patch directory after a run that installed it: as it came, less the
// payload staging moved.
Finding judge_patch(const Snapshot& origin, const Snapshot& have)
{
    std::map<std::string, std::string> want = origin.patch;
    auto drop = [&want](const std::string& top) {
        for (auto it = want.lower_bound(top); it != want.end() && top_of(it->first) == top;) {
            it = want.erase(it);
        }
    };
    if (have.volume.count(kMovedArchive) != 0 && origin.volume.count(kMovedArchive) == 0) {
        drop("hda1.tgz");
    }
    for (const auto& [from, to] : kPayload) {
        // The sas tool is moved, or copied when the patch keeps it.
        if (std::string(from) != kSasTool || have.patch.count(from) == 0) {
            drop(from);
        }
    }
    if (auto d = described_diff(want, have.patch); !d.empty()) {
        return {kPatch, "the patch directory (" + join_list(d) + ") differs from the patch less its moved payload"};
    }
    return {};
}

// The recover patch after a run that installed the patch: exactly the
// patch's system files in /.kest/patch, and -a passes on it.
Finding judge_recover(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                      const std::string& updater, bool judgeA)
{
    if (s.systemDevice.empty() || !sb.exists(s.systemDevice)) {
        return {};
    }
    const std::string list = "patch/" + std::string(KLIB_CKSUM_LIST);
    std::map<std::string, std::string> want = {{"patch", "dir"}, {list, ""}};
    std::vector<std::string> tops = recover_files(origin.patch);
    for (const auto& [rel, d] : origin.patch) {
        if (std::find(tops.begin(), tops.end(), top_of(rel)) != tops.end()) {
            want["patch/" + rel] = d;
        }
    }
    if (have.recover.count("patch") == 0) {
        return {kRecover, "no recover patch: /.kest/patch is missing"};
    }
    auto isList = [&list](const std::string& rel) { return rel == list; };
    // The directory and the list are the update's own making; the rest
    // copies of the patch's files.
    auto same = [&list](const std::string& rel, const std::string& w, const std::string& h) {
        if (rel == "patch" || rel == list) {
            return content_of(w) == content_of(h) && made_by_update(h);
        }
        return from_patch(w, h);
    };
    if (auto d = described_diff(want, have.recover, isList, same); !d.empty()) {
        return {kRecover, "the recover patch (/.kest: " + join_list(d) + ") differs from the patch's system files"};
    }
    if (std::string why = not_made("/.kest/" + list, have.recover.at(list)); !why.empty()) {
        return {kRecover, "the recover patch's " + why};
    }
    const std::string mnt = "/.sweep/recover";
    sb.mountDevice(s.systemDevice, mnt);
    Run a = run_ended(sb, {updater, "-a", mnt});
    sb.unmount(mnt);
    std::string log = "--- -a\n" + a.syslogText();
    if (!a.lingering.empty()) {
        return {kLeftRunning, "-a: " + a.lingering, log};
    }
    if (!a.mounted.empty()) {
        return {kLeftMounted, "-a: " + a.mounted, log};
    }
    if (a.status != 0) {
        return {kRecover, "-a fails on the recover patch (" + std::to_string(a.status) + ")", log};
    }
    // -a only checks: it may change no more than any step of the front end.
    // Looked at once, in the clean run: in every other run that completed it
    // is the same program on the same recover patch, as judged above, and
    // the look costs a snapshot.
    if (Finding f = judgeA ? judge_step(have, snapshot(sb, s)) : Finding{}) {
        return {f.failure, "-a: " + f.reason, log};
    }
    return {};
}

}  // namespace

std::vector<std::string> recover_files(const std::map<std::string, std::string>& patch)
{
    std::vector<std::string> out;
    for (const auto& entry : patch) {
        const std::string& rel = entry.first;
        const std::string& d = entry.second;
        bool file = rel.find('/') == std::string::npos && content_of(d) != "dir" &&
                    std::none_of(std::begin(kNotRecovered), std::end(kNotRecovered),
                                 [&rel](const char* n) { return rel == n; });
        bool sas = rel == kSasTool && content_of(d) == "dir";
        if (file || sas) {
            out.push_back(rel);
        }
    }
    return out;
}

Finding applied(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                const std::string& updater, std::vector<PartitionState>& states, bool judgeA)
{
    if (Finding f = judge_flash(sb, s, origin, have, states)) {
        return f;
    }
    if (Finding f = judge_emmc(sb, s, origin, have)) {
        return f;
    }
    if (Finding f = judge_volume(sb, s, origin, have)) {
        return f;
    }
    if (Finding f = judge_patch(origin, have)) {
        return f;
    }
    return judge_recover(sb, s, origin, have, updater, judgeA);
}

}  // namespace sandbox::sweep
