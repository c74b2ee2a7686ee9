// kest-rehearse merge: the shards' reports of one rehearsal as one, or
// refused by name.
#include "report/internal.hpp"
#include "report/page/page.hpp"

#include <json-c/json.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

namespace rehearse {

using namespace detail;

namespace {

bool is_list_of_strings(json_object* j)
{
    if (j == nullptr) {
        return true;
    }
    if (!json_object_is_type(j, json_type_array)) {
        return false;
    }
    for (size_t k = 0; k < json_object_array_length(j); ++k) {
        if (!json_object_is_type(json_object_array_get_idx(j, k), json_type_string)) {
            return false;
        }
    }
    return true;
}

bool is_number(json_object* j)
{
    return json_object_is_type(j, json_type_int) || json_object_is_type(j, json_type_double);
}

// What of a shard's report the merge cannot read, "" when nothing: every
// member it reads has its type, so that a report cut short by a kill or
// edited by hand is refused by name instead of read as something else.
std::string shape_problem(json_object* r)
{
    json_object* shard = member(r, "shard");
    if (shard != nullptr) {
        json_object* index = member(shard, "index");
        json_object* count = member(shard, "count");
        if (!json_object_is_type(index, json_type_int) || !json_object_is_type(count, json_type_int) ||
            json_object_get_int64(index) < 1 || json_object_get_int64(index) > json_object_get_int64(count) ||
            json_object_get_int64(count) > 1000000) {
            return "its shard is not K of N";
        }
    }
    if (!is_list_of_strings(member(r, "notes"))) {
        return "its notes are not a list of texts";
    }
    for (const char* key : {"complete", "interrupted"}) {
        if (!json_object_is_type(member(r, key), json_type_boolean)) {
            return std::string("its ") + key + " is not true or false";
        }
    }
    if (!json_object_is_type(member(r, "started"), json_type_string) || !is_number(member(r, "seconds"))) {
        return "its start or time is missing";
    }
    json_object* unsharded = member(member(r, "summary"), "unsharded");
    if (!json_object_is_type(unsharded, json_type_int) || json_object_get_int64(unsharded) < 1) {
        return "its summary does not say how many cases the rehearsal has";
    }
    json_object* cases = member(r, "cases");
    if (!json_object_is_type(cases, json_type_array)) {
        return "its cases are not a list";
    }
    for (size_t k = 0; k < json_object_array_length(cases); ++k) {
        json_object* c = json_object_array_get_idx(cases, k);
        json_object* index = member(c, "index");
        std::string which = "its case " + std::to_string(k + 1);
        if (!json_object_is_type(c, json_type_object) || !json_object_is_type(index, json_type_int) ||
            json_object_get_int64(index) < 0 || json_object_get_int64(index) >= json_object_get_int64(unsharded)) {
            return which + " has no place in the rehearsal's list";
        }
        for (const char* key : {"label", "kind", "outcome"}) {
            if (!json_object_is_type(member(c, key), json_type_string)) {
                return which + " has no " + key;
            }
        }
        for (const char* key : {"reason", "failure"}) {
            json_object* v = member(c, key);
            if (v != nullptr && !json_object_is_type(v, json_type_string)) {
                return which + "'s " + key + " is not a text";
            }
        }
        if (!json_object_is_type(member(c, "passed"), json_type_boolean) || !is_number(member(c, "seconds")) ||
            !is_list_of_strings(member(c, "log_tail"))) {
            return which + " does not say whether it passed, how long it took or what it logged";
        }
    }
    return {};
}

}  // namespace

json_object* detail::read_report(const std::string& path, std::string& why, Proof proof)
{
    json_object* j = json_object_from_file(path.c_str());
    if (j == nullptr || !json_object_is_type(j, json_type_object)) {
        json_object_put(j);
        why = path + " is not a JSON report";
        return nullptr;
    }
    if (text_of(j, "tool") != "kest-rehearse" || !json_object_is_type(member(j, "schema"), json_type_int) ||
        json_object_get_int(member(j, "schema")) != 2) {
        json_object_put(j);
        why = path + " is not a kest-rehearse report of schema 2";
        return nullptr;
    }
    if (std::string problem = shape_problem(j); !problem.empty()) {
        json_object_put(j);
        why = path + " is not a whole report: " + problem;
        return nullptr;
    }
    if (proof == Proof::Whole && !json_object_is_type(member(j, "report_sha256"), json_type_string)) {
        json_object_put(j);
        why = path + " is not a whole report: it carries no digest of itself (report_sha256)";
        return nullptr;
    }
    if (text_of(j, "report_sha256") != report_digest(j)) {
        if (proof == Proof::Whole) {
            json_object_put(j);
            why = path + " was changed after kest-rehearse wrote it: its report_sha256 is not the digest of what it "
                         "holds";
            return nullptr;
        }
        why = path + (member(j, "report_sha256") == nullptr
                          ? " carries no digest of itself (an older kest-rehearse wrote it)"
                          : " was changed after kest-rehearse wrote it (its report_sha256 does not check)");
    }
    return j;
}

int merge(const std::vector<std::string>& inputs, const std::string& json, const std::string& junit,
          const std::string& html)
{
    auto refuse = [](const std::string& why) {
        std::cerr << "kest-rehearse merge: " << why << "\n";
        return 2;
    };
    std::vector<json_object*> reports;
    struct Free {
        std::vector<json_object*>& all;
        ~Free()
        {
            for (json_object* j : all) {
                json_object_put(j);
            }
        }
    } release{reports};
    for (const std::string& path : inputs) {
        std::string why;
        json_object* j = read_report(path, why);
        if (j == nullptr) {
            return refuse(why);
        }
        reports.push_back(j);
        // A report a kill left holds only the cases that had ended, and a
        // merge of it would read as a whole rehearsal's.
        if (!json_object_get_boolean(member(j, "complete"))) {
            return refuse(path + " is not complete: the rehearsal that wrote it had not ended (it was killed, or "
                                 "still runs), and only a finished one's report merges");
        }
    }
    if (reports.empty()) {
        return refuse("no reports to merge");
    }
    // The shards of one rehearsal: the same patch, appliance, updater and
    // options, each shard once. How many cases ran at once is the runner's
    // and no part of the rehearsal: shards run on runners of other sizes
    // merge, and the merge says the most any of them ran.
    json_object* first = reports.front();
    auto identity = [](json_object* r, const char* key) {
        return canonical_json(member(r, key), std::string_view(key) == "options" ? "jobs" : nullptr);
    };
    int jobs = 0;
    json_object* shard = member(first, "shard");
    int count = shard != nullptr ? json_object_get_int(member(shard, "count")) : 1;
    if (static_cast<size_t>(count) != reports.size()) {
        return refuse(inputs.front() + " is one of " + std::to_string(count) + " shards, and " +
                      std::to_string(reports.size()) + (reports.size() == 1 ? " report was" : " reports were") +
                      " given");
    }
    std::set<int> seen;
    for (size_t i = 0; i < reports.size(); ++i) {
        jobs = std::max(jobs, json_object_get_int(member(member(reports[i], "options"), "jobs")));
        for (const char* key : {"patch", "appliance", "updater_sha256", "checksum_sha256", "options"}) {
            if (identity(first, key) != identity(reports[i], key)) {
                return refuse(inputs[i] + " is of another rehearsal than " + inputs.front() + " (its " + key +
                              " differs)");
            }
        }
        json_object* s = member(reports[i], "shard");
        int index = s != nullptr ? json_object_get_int(member(s, "index")) : 1;
        int of = s != nullptr ? json_object_get_int(member(s, "count")) : 1;
        if (of != count || !seen.insert(index).second) {
            return refuse(inputs[i] + (of != count ? " is a shard of " + std::to_string(of) + ", not of " +
                                                         std::to_string(count)
                                                   : " is shard " + std::to_string(index) + " again"));
        }
    }
    json_object* out = json_object_new_object();
    struct Own {
        json_object* j;
        ~Own() { json_object_put(j); }
    } own{out};
    for (const char* key : {"schema", "tool", "patch", "appliance", "model", "medium", "updater", "updater_sha256",
                            "checksum_sha256", "architecture", "emulated"}) {
        put(out, key, json_object_get(member(first, key)));
    }
    // What only later reports of schema 2 carry.
    for (const char* key : {"patch_version", "tool_version", "tool_commit"}) {
        if (json_object* v = member(first, key)) {
            put(out, key, json_object_get(v));
        }
    }
    json_object* options = nullptr;
    json_object_deep_copy(member(first, "options"), &options, nullptr);
    if (json_object_is_type(member(options, "jobs"), json_type_int)) {
        put(options, "jobs", json_object_new_int(jobs));
    }
    put(out, "options", options);
    put(out, "shard", nullptr);
    std::vector<std::string> notes;
    bool interrupted = false;
    std::string started;
    double seconds = 0;
    json_object* clean = nullptr;
    std::map<int64_t, json_object*> byIndex;
    int64_t unsharded = json_object_get_int64(member(member(first, "summary"), "unsharded"));
    for (size_t i = 0; i < reports.size(); ++i) {
        json_object* r = reports[i];
        json_object* n = member(r, "notes");
        for (size_t k = 0; n != nullptr && k < json_object_array_length(n); ++k) {
            std::string note = json_object_get_string(json_object_array_get_idx(n, k));
            if (std::find(notes.begin(), notes.end(), note) == notes.end()) {
                notes.push_back(note);
            }
        }
        interrupted = interrupted || json_object_get_boolean(member(r, "interrupted"));
        std::string s = text_of(r, "started");
        started = started.empty() || (!s.empty() && s < started) ? s : started;
        seconds = std::max(seconds, json_object_get_double(member(r, "seconds")));
        clean = clean == nullptr ? member(r, "clean") : clean;
        if (json_object_get_int64(member(member(r, "summary"), "unsharded")) != unsharded) {
            return refuse(inputs[i] + " has another list of cases than " + inputs.front());
        }
        json_object* cases = member(r, "cases");
        for (size_t k = 0; cases != nullptr && k < json_object_array_length(cases); ++k) {
            json_object* c = json_object_array_get_idx(cases, k);
            int64_t index = json_object_get_int64(member(c, "index"));
            auto [at, fresh] = byIndex.emplace(index, c);
            // Each shard runs the clean run: one stays, a failed one first.
            if (!fresh && index == 0 && !json_object_get_boolean(member(c, "passed"))) {
                at->second = c;
            } else if (!fresh && index != 0) {
                return refuse("case " + std::to_string(index) + " (" + text_of(c, "label") + ") is in two shards");
            }
        }
    }
    put(out, "notes", strings(notes));
    json_object* cases = json_object_new_array();
    Own ownCases{cases};
    std::map<std::string, int> t;
    bool passed = !interrupted;
    for (const auto& [index, c] : byIndex) {
        json_object_array_add(cases, json_object_get(c));
        std::string outcome = text_of(c, "outcome");
        bool ok = json_object_get_boolean(member(c, "passed")) != 0;
        ++t[outcome == "skipped" ? "skipped" : ok ? outcome : "failed"];
        passed = passed && ok;
    }
    if (static_cast<int64_t>(byIndex.size()) != unsharded) {
        return refuse("the reports hold " + std::to_string(byIndex.size()) + " of the rehearsal's " +
                      std::to_string(unsharded) + " cases");
    }
    const char* verdict = interrupted ? "interrupted" : passed ? "passed" : "failed";
    put(out, "verdict", json_object_new_string(verdict));
    put(out, "complete", json_object_new_boolean(true));
    put(out, "interrupted", json_object_new_boolean(interrupted));
    put(out, "started", jstr(started));
    put(out, "seconds", json_object_new_double(seconds));
    put(out, "clean", json_object_get(clean));
    put(out, "cases", json_object_get(cases));
    json_object* summary = json_object_new_object();
    put(summary, "planned", json_object_new_int64(unsharded));
    put(summary, "unsharded", json_object_new_int64(unsharded));
    put(summary, "run", json_object_new_int64(static_cast<int64_t>(byIndex.size()) - t["skipped"]));
    for (const char* id : {"completed", "completed-exit", "refused", "restored", "not-reached", "failed", "skipped"}) {
        std::string key = id;
        std::replace(key.begin(), key.end(), '-', '_');
        put(summary, key.c_str(), json_object_new_int(t[id]));
    }
    put(out, "summary", summary);
    seal(out);
    std::string error;
    int status = passed ? 0 : 1;
    for (const auto& [path, write] :
         {std::pair{json, &write_json}, std::pair{junit, &write_junit}, std::pair{html, &write_page}}) {
        if (!path.empty() && !write(out, path, error)) {
            std::cerr << "kest-rehearse merge: " << error << "\n";
            status = 2;
        }
    }
    std::cout << "merged " << reports.size() << " report" << (reports.size() == 1 ? "" : "s") << ": "
              << byIndex.size() << " cases, " << t["failed"] << " FAILED, " << t["skipped"] << " not run: " << verdict
              << "\n";
    return status;
}

}  // namespace rehearse
