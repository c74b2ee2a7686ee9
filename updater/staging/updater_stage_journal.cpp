// The staging journal in the run's record, its one reader and writer. What
// staging does to the upgrade volume is journalled before it is done:
// "new <name>", "move <patch name> <name>", "aside <name>", and the recover
// patch's step, so that a run cut anywhere can be finished by a rerun,
// which recognises what was already staged, or undone by a run that fails.
#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <klib/cksum.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage_internal.h"

namespace updt::stage {

namespace {

constexpr const char* kJournal = UPDT_STAGING_JOURNAL;

// The names a journal line may hold: nothing else is ever acted on.
constexpr const char* kVolumeNames[] = {kStagedTar,
                                        kStagedTgz,
                                        KLIB_CKSUM_LIST,
                                        "KestUpgradePackages",
                                        "KestUpgradeIndexdb.txz",
                                        "KestUpgradeKesthdpackImg.txz",
                                        kSasTool};
constexpr const char* kPatchNames[] = {kArchive, "packages", "indexdb.txz", "kesthdpack_img.txz", kSasTool};

template <size_t N>
bool one_of(const std::string& name, const char* const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The step a journal line holds, when every name in it is one of the
// update's.
bool parse_step(const std::string& line, Step& step)
{
    std::vector<std::string> w = words(line);
    if (w.size() == 2 && (w[0] == "new" || w[0] == "aside") && one_of(w[1], kVolumeNames)) {
        step = {w[0], {}, w[1]};
        return true;
    }
    if (w.size() == 3 && w[0] == "move" && one_of(w[1], kPatchNames) && one_of(w[2], kVolumeNames)) {
        step = {w[0], w[1], w[2]};
        return true;
    }
    if (w.size() == 2 && w[0] == UPDT_RECOVER_STEP && (w[1] == "keep" || w[1] == "none" || w[1] == "done")) {
        step = {w[0], {}, w[1]};
        return true;
    }
    return false;
}

}  // namespace

std::string line_of(const Step& step)
{
    return step.op == "move" ? step.op + " " + step.from + " " + step.name : step.op + " " + step.name;
}

bool journal_holds(const Step& step)
{
    return UPDTRecordHas(kJournal, line_of(step));
}

int journal_append(const Step& step)
{
    return UPDTRecordAppend(kJournal, line_of(step));
}

bool journal(const Step& step)
{
    if (!UPDTRecordActive() || journal_holds(step)) {
        return true;
    }
    return journal_append(step) == 0;
}

bool journalled(const Step& step)
{
    return UPDTRecordActive() && journal_holds(step);
}

bool staged_by_record(const std::string& name)
{
    // Unreadable, the journal claims nothing: what is there is set aside.
    for (const std::string& line : UPDTRecordLines(kJournal).value_or(std::vector<std::string>{})) {
        Step s;
        if (parse_step(line, s) && (s.op == "new" || s.op == "move") && s.name == name) {
            return true;
        }
    }
    return false;
}

bool undo_latest_first(bool (*undo)(const Step&))
{
    // Each step is retired once undone, so that a step is never undone
    // twice: undoing "new X" a second time would remove what undoing
    // "aside X" had put back.
    std::optional<std::vector<std::string>> journal = UPDTRecordLines(kJournal);
    if (!journal) {
        return false;  // kept whole, with all it holds, for the next run
    }
    std::vector<std::string>& lines = *journal;
    while (!lines.empty()) {
        Step s;
        if (!parse_step(lines.back(), s)) {
            KLOG("refusing the staging step [%s]: not one of the update's", lines.back().c_str());
        } else if (!undo(s)) {
            KLOG("fail to undo [%s] of the staging", lines.back().c_str());
            return false;
        }
        lines.pop_back();
        std::string rest;
        for (const std::string& l : lines) {
            rest += l + "\n";
        }
        if ((lines.empty() ? UPDTRecordRemove(kJournal) : UPDTRecordWrite(kJournal, rest)) != 0) {
            KLOG("fail to record the undone staging in %s [%m]", UPDTRecordPath(kJournal).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace updt::stage

namespace stage = updt::stage;

bool UPDTRecoverPatchAside()
{
    return stage::journal_holds(stage::Step::recover("keep"));
}

bool UPDTStagedSystemLeft()
{
    if (!UPDTRecordActive()) {
        return false;
    }
    std::optional<std::vector<std::string>> lines = UPDTRecordLines(stage::kJournal);
    if (!lines) {
        return true;
    }
    for (const std::string& line : *lines) {
        stage::Step s;
        if (stage::parse_step(line, s) && (s.op == "new" || s.op == "move") &&
            (s.name == stage::kStagedTar || s.name == stage::kStagedTgz || s.name == KLIB_CKSUM_LIST) &&
            klib::io::exists_at(stage::vol(), s.name.c_str())) {
            return true;
        }
    }
    return false;
}
