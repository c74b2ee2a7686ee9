// The JSON report, its contract report.schema.json beside this file.
#include "report/internal.hpp"

#include "cases/points.hpp"
#include "format/calls_log.hpp"
#include "judge/window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "report/version.hpp"

namespace rehearse {

namespace detail {

bool write_atomic(const std::string& path, const std::string& text, std::string& error)
{
    std::string tmp = path + ".partial";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        return true;
    }
    err = ok ? errno : err;
    ::unlink(tmp.c_str());
    error = "cannot write " + path + ": " + std::strerror(err);
    return false;
}

json_object* jstr(std::string_view s)
{
    std::string text = clean_text(s);
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

json_object* strings(const std::vector<std::string>& items)
{
    json_object* a = json_object_new_array();
    for (const std::string& s : items) {
        json_object_array_add(a, jstr(s));
    }
    return a;
}

json_object* text_or_null(const std::string& s)
{
    return s.empty() ? nullptr : jstr(s);
}

void put(json_object* o, const char* key, json_object* v)
{
    json_object_object_add(o, key, v);
}

}  // namespace detail

using namespace detail;
using kestsim::lines_of;

namespace {

const char* verdict_of(const Report& r)
{
    return r.interrupted ? "interrupted" : !r.complete ? "running" : r.passed() ? "passed" : "failed";
}

json_object* point_json(const sw::Point& p)
{
    json_object* j = json_object_new_object();
    std::string op = p.op.rfind("kill-", 0) == 0 ? p.op.substr(5) : p.op;
    put(j, "flash", json_object_new_boolean(p.flash));
    put(j, "operation", jstr(op));
    put(j, "path", p.flash ? nullptr : jstr(p.where));
    put(j, "device", p.flash ? jstr(p.where == "*" ? "any" : ("mtd" + p.where)) : nullptr);
    put(j, "index", json_object_new_int64(p.nth));
    put(j, "of", json_object_new_int64(p.of));
    return j;
}

// The clean run's changes and flash requests in the order they came, each
// named as a cut at it would be (its point), in the phase of its progress
// record, a flash request with the partition it went to; and where a cut
// would leave the single-copy boot medium unbootable (places of the
// timeline, from and to inclusive), with that share of the flash requests.
void put_timeline(json_object* clean, const sw::Reference& ref)
{
    std::vector<sw::Place> places = sw::timeline(ref.cutLog, ref.flashCalls);
    const std::vector<std::string>& names = ref.before.partitionNames;
    json_object* timeline = json_object_new_array();
    std::vector<long> placeOfRequest;
    for (size_t i = 0; i < places.size(); ++i) {
        const sw::Place& p = places[i];
        json_object* e = json_object_new_object();
        put(e, "point", point_json(p.point));
        std::string partition;
        if (p.point.flash && p.point.where != "*") {
            size_t n = static_cast<size_t>(std::strtoul(p.point.where.c_str(), nullptr, 10));
            partition = n < names.size() ? names[n] : "";
        }
        put(e, "partition", text_or_null(partition));
        put(e, "record", jstr(p.record));
        json_object_array_add(timeline, e);
        if (p.request >= 0) {
            placeOfRequest.resize(std::max(placeOfRequest.size(), static_cast<size_t>(p.request) + 1), -1);
            placeOfRequest[static_cast<size_t>(p.request)] = static_cast<long>(i);
        }
    }
    put(clean, "timeline", timeline);
    json_object* windows = json_object_new_array();
    std::vector<bool> inside(placeOfRequest.size(), false);
    for (const sw::Window& w : sw::boot_windows(ref.flashCalls, sw::extents_of(ref.before.geometry, names))) {
        if (w.to >= placeOfRequest.size() || placeOfRequest[w.from] < 0 || placeOfRequest[w.to] < 0) {
            continue;
        }
        json_object* j = json_object_new_object();
        put(j, "partition", jstr(w.image));
        put(j, "from", json_object_new_int64(placeOfRequest[w.from]));
        put(j, "to", json_object_new_int64(placeOfRequest[w.to]));
        json_object_array_add(windows, j);
        for (size_t k = w.from; k <= w.to; ++k) {
            inside[k] = true;
        }
    }
    put(clean, "windows", windows);
    // Of the requests that change the flash, as the boot window scenario
    // counts them.
    size_t in = 0;
    size_t all = 0;
    std::vector<kestsim::FlashRequest> requests = kestsim::flash_requests(ref.flashCalls);
    for (size_t k = 0; k < requests.size() && k < inside.size(); ++k) {
        const std::string& op = requests[k].op;
        if (op == "erase" || op == "write" || op == "geometry" || op == "fis") {
            ++all;
            in += inside[k] ? 1 : 0;
        }
    }
    put(clean, "window_share",
        jstr(std::to_string(in) + " of the " + std::to_string(all) +
             " requests that change the flash: a cut just before one of them, with no rerun before the next boot, "
             "leaves an image half written"));
}

json_object* case_json(const Case& c)
{
    const sw::Outcome& o = c.outcome;
    json_object* j = json_object_new_object();
    put(j, "index", json_object_new_int64(static_cast<int64_t>(c.index)));
    put(j, "started", text_or_null(c.started));
    put(j, "seconds", json_object_new_double(c.seconds));
    put(j, "kind", jstr(c.kind));
    put(j, "label", jstr(c.label()));
    put(j, "point", c.point ? point_json(*c.point) : nullptr);
    if (c.second) {
        put(j, "second_point", point_json(*c.second));
    }
    bool cut = c.kind == "power-cut" || c.kind == "second-cut";
    put(j, "rerun", json_object_new_string(!cut ? "none" : c.failingRerun ? "failing-then-clean" : "clean"));
    if (!c.done) {
        put(j, "outcome", json_object_new_string("skipped"));
        put(j, "passed", json_object_new_boolean(false));
        put(j, "failure", nullptr);
        put(j, "reason", jstr(c.skipped));
        put(j, "exit", nullptr);
        for (const char* key : {"last_record", "message"}) {
            put(j, key, json_object_new_string(""));
        }
        for (const char* key : {"partitions", "staged", "emmc", "log_tail"}) {
            put(j, key, json_object_new_array());
        }
        return j;
    }
    put(j, "outcome", json_object_new_string(sw::verdict_id(o.verdict)));
    put(j, "passed", json_object_new_boolean(o.passes()));
    put(j, "failure", text_or_null(o.failure));
    put(j, "reason", jstr(o.reason));
    put(j, "exit", json_object_new_int(o.status));
    put(j, "last_record", jstr(one_line(o.progress)));
    put(j, "message", jstr(message_text(o.message)));
    put(j, "partitions", partitions_json(o.partitions));
    put(j, "staged", strings(o.staged));
    put(j, "emmc", strings(o.emmc));
    put(j, "log_tail", strings(o.passes() ? std::vector<std::string>{} : log_tail(o.detail)));
    return j;
}

}  // namespace

json_object* member(json_object* j, const char* key)
{
    json_object* v = nullptr;
    return j != nullptr && json_object_object_get_ex(j, key, &v) ? v : nullptr;
}

std::string text_of(json_object* j, const char* key)
{
    json_object* v = member(j, key);
    return v != nullptr ? std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)))
                        : std::string();
}

json_object* partitions_json(const std::vector<sw::PartitionState>& partitions)
{
    json_object* parts = json_object_new_array();
    for (const sw::PartitionState& p : partitions) {
        json_object* pj = json_object_new_object();
        put(pj, "name", jstr(p.name));
        put(pj, "device", json_object_new_string(("mtd" + std::to_string(p.number)).c_str()));
        put(pj, "state", jstr(p.state));
        put(pj, "moved", json_object_new_boolean(p.moved));
        put(pj, "resized", json_object_new_boolean(p.resized));
        json_object_array_add(parts, pj);
    }
    return parts;
}

std::vector<sw::PartitionState> partitions_from(json_object* parts)
{
    std::vector<sw::PartitionState> out;
    for (size_t i = 0; parts != nullptr && i < json_object_array_length(parts); ++i) {
        json_object* pj = json_object_array_get_idx(parts, i);
        auto field = [pj](const char* key) {
            json_object* v = nullptr;
            return json_object_object_get_ex(pj, key, &v) ? v : nullptr;
        };
        std::string device = json_object_get_string(field("device"));
        out.push_back({json_object_get_string(field("name")), std::atoi(device.c_str() + 3),
                       json_object_get_string(field("state")), json_object_get_boolean(field("moved")) != 0,
                       json_object_get_boolean(field("resized")) != 0});
    }
    return out;
}

json_object* report_json(const Report& r)
{
    json_object* root = json_object_new_object();
    put(root, "schema", json_object_new_int(2));
    put(root, "tool", json_object_new_string("kest-rehearse"));
    put(root, "tool_version", json_object_new_string(kToolVersion));
    put(root, "tool_commit", json_object_new_string(kToolCommit));
    put(root, "patch", jstr(r.patch));
    if (!r.patchVersion.empty()) {
        put(root, "patch_version", jstr(r.patchVersion));
    }
    put(root, "appliance", jstr(r.appliance));
    put(root, "model", jstr(r.model));
    put(root, "medium", jstr(r.medium));
    put(root, "updater", jstr(r.updater));
    put(root, "updater_sha256", jstr(r.updaterSha256));
    put(root, "checksum_sha256", jstr(r.checksumSha256));
    put(root, "architecture", jstr(r.architecture));
    put(root, "emulated", json_object_new_boolean(r.emulated));
    const Options& o = *r.options;
    json_object* options = json_object_new_object();
    put(options, "faults", json_object_new_boolean(o.faults));
    put(options, "power_cuts", json_object_new_string(o.powerCuts == Cuts::None       ? "none"
                                                      : o.powerCuts == Cuts::Distinct ? "distinct"
                                                                                      : "all"));
    put(options, "jobs", json_object_new_int(r.jobs));
    put(options, "expect_refused", o.expectRefused ? json_object_new_int(*o.expectRefused) : nullptr);
    json_object* allowed = json_object_new_array();
    for (int code : o.allowExits) {
        json_object_array_add(allowed, json_object_new_int(code));
    }
    put(options, "allow_exit", allowed);
    put(options, "plant", text_or_null(o.plant));
    put(options, "case_timeout", json_object_new_int(o.caseTimeout));
    put(options, "budget", o.budget > 0 ? json_object_new_int(o.budget) : nullptr);
    put(root, "options", options);
    json_object* shard = json_object_new_object();
    put(shard, "index", json_object_new_int(o.shard));
    put(shard, "count", json_object_new_int(o.shards));
    put(root, "shard", shard);
    put(root, "notes", strings(r.notes));
    put(root, "verdict", json_object_new_string(verdict_of(r)));
    put(root, "complete", json_object_new_boolean(r.complete));
    put(root, "interrupted", json_object_new_boolean(r.interrupted));
    put(root, "started", jstr(r.started));
    put(root, "seconds", json_object_new_double(r.seconds));
    json_object* clean = nullptr;
    if (r.ref != nullptr) {
        clean = json_object_new_object();
        std::vector<std::string> progress;
        for (const std::string& p : r.ref->progress) {
            progress.push_back(one_line(p));
        }
        put(clean, "progress", strings(progress));
        put(clean, "update_log", strings(lines_of(r.ref->updateLog)));
        put(clean, "steps", strings(r.ref->steps));
        put_timeline(clean, *r.ref);
    }
    put(root, "clean", clean);
    json_object* cases = json_object_new_array();
    for (size_t i = 0; r.cases != nullptr && i < r.cases->size(); ++i) {
        const Case& c = (*r.cases)[i];
        if (c.done || (r.complete && !c.skipped.empty())) {
            json_object_array_add(cases, case_json(c));
        }
    }
    put(root, "cases", cases);
    std::map<std::string, int> t = r.cases != nullptr ? tally(r) : std::map<std::string, int>{};
    json_object* summary = json_object_new_object();
    put(summary, "planned", json_object_new_int64(static_cast<int64_t>(r.planned)));
    put(summary, "unsharded", json_object_new_int64(static_cast<int64_t>(r.unsharded)));
    put(summary, "run", json_object_new_int64(static_cast<int64_t>(r.cases != nullptr ? cases_run(r) : 0)));
    for (const char* id : {"completed", "completed-exit", "refused", "restored", "not-reached", "failed", "skipped"}) {
        std::string key = id;
        for (char& c : key) {
            c = c == '-' ? '_' : c;
        }
        put(summary, key.c_str(), json_object_new_int(r.complete || std::string(id) != "skipped" ? t[id] : 0));
    }
    put(root, "summary", summary);
    seal(root);
    return root;
}

bool write_json(json_object* root, const std::string& path, std::string& error)
{
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    return write_atomic(path, text + "\n", error);
}

}  // namespace rehearse
