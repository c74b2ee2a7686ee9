#include "rehearse/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.hpp"

namespace fs = std::filesystem;

namespace rehearse {

namespace {

// Newlines and tabs become spaces first, so that the trailing ones are then stripped together with
// real spaces: "step 3\n" gives "step 3". Leading and inner runs of spaces stay as they are.
std::string one_line(std::string s)
{
    for (char& c : s) {
        if (c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// Takes what lies between the first and the last double quote, so quotes inside the sentence are
// kept. With no quote or a single one (e equals q) there is no such span, and the whole text is
// returned on one line. An empty pair of quotes gives an empty string.
std::string message_text(const std::string& messageFile)
{
    // "extramsg=\"...\"": the sentence the front end shows.
    size_t q = messageFile.find('"');
    size_t e = messageFile.rfind('"');
    return q != std::string::npos && e > q ? messageFile.substr(q + 1, e - q - 1) : one_line(messageFile);
}

using kestsim::lines_of;

// Any state other than the three named ones reads DIFFERS, so a new state needs its own branch
// here. Moved and resized are added independently: an unchanged partition that moved reads
// "unchanged, moved".
std::string state_words(const sw::PartitionState& p)
{
    std::string words = p.state == "image"       ? "holds the patch's image"
                        : p.state == "unchanged" ? "unchanged"
                        : p.state == "entries"   ? "entries updated"
                                                 : "DIFFERS";
    if (p.moved) {
        words += ", moved";
    }
    if (p.resized) {
        words += ", resized";
    }
    return words;
}

// The tally of the report's summary, by outcome identifier; "failed" counts
// every case that ran and did not pass (a run that completed with an exit
// not allowed too), so that the summary agrees with the exit status.
std::map<std::string, int> tally(const Report& r)
{
    std::map<std::string, int> t;
    // A case that is neither done nor given a skip reason is still pending and is counted nowhere.
    // r.cases must not be null here, which report_json checks before it calls.
    for (const Case& c : *r.cases) {
        if (c.done) {
            ++t[c.outcome.passes() ? sw::verdict_id(c.outcome.verdict) : "failed"];
        } else if (!c.skipped.empty()) {
            ++t["skipped"];
        }
    }
    return t;
}

size_t cases_run(const Report& r)
{
    size_t n = 0;
    for (const Case& c : *r.cases) {
        n += c.done ? 1 : 0;
    }
    return n;
}

// The order of the tests matters: an interruption outranks everything, and an unfinished rehearsal
// reads "running" before passed() is asked, because passed() also returns false while cases are
// pending and would make it read "failed".
const char* verdict_of(const Report& r)
{
    return r.interrupted ? "interrupted" : !r.complete ? "running" : r.passed() ? "passed" : "failed";
}

// Writes the text to path.partial and renames it over path, so a reader of path finds the old
// content or the whole new one, not a part. On failure it removes the temporary file, leaves path
// untouched and puts the reason in error.
bool write_atomic(const std::string& path, const std::string& text, std::string& error)
{
    std::string tmp = path + ".partial";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // write may take fewer bytes than it was given, so the loop goes on from where the last call
    // stopped. A result of zero or less ends it with ok false.
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
    }
    // The data is flushed before the rename; otherwise a crash could leave the new name on a file
    // whose content never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    int err = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        return true;
    }
    // When ok still holds, it was the rename that failed and errno is its own; otherwise the error
    // saved before close is the one to report.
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

// The object takes over the caller's reference to v, so v must not be released afterwards. A value
// borrowed from another tree needs json_object_get first, as merge does. A null v is stored as
// JSON null.
void put(json_object* o, const char* key, json_object* v)
{
    json_object_object_add(o, key, v);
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
    put(j, "rerun", json_object_new_string(c.kind != "power-cut" ? "none"
                                           : c.failingRerun     ? "failing-then-clean"
                                                                : "clean"));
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

std::string xml(const std::string& raw)
{
    std::string out;
    for (char c : clean_text(raw)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML 1.0 has no place for other control characters.
            out += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? ' ' : c;
        }
    }
    return out;
}

}  // namespace

std::string clean_text(std::string_view s)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
        unsigned char b = byte(at);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        bool ok = n != 0 && at + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (byte(at + k) & 0xC0) == 0x80;
            c = (c << 6) | (byte(at + k) & 0x3F);
        }
        // The shortest form only, no surrogates, nothing past U+10FFFF, and
        // no control character (C0 but tab and newline, DEL, C1) nor the two
        // non-characters XML refuses.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && c >= kLeast[n] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF &&
             (c >= 0x20 || c == '\t' || c == '\n') && (c < 0x7F || c > 0x9F);
        if (ok) {
            out.append(s.substr(at, n));
            at += n;
        } else {
            out += kReplacement;
            ++at;
        }
    }
    return out;
}

// Rounds to the nearest second and prints minutes and seconds: 125.6 becomes 126 and prints as
// 2:06. Minutes are not split into hours, so 3600 prints as 60:00.
std::string clock_text(double seconds)
{
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Returns a borrowed pointer that lives as long as j does. A null j, a missing key and a JSON null
// all give null, so lookups can be nested, as in member(member(r, "summary"), "unsharded"),
// without a test at each step.
json_object* member(json_object* j, const char* key)
{
    json_object* v = nullptr;
    return j != nullptr && json_object_object_get_ex(j, key, &v) ? v : nullptr;
}

// Copies by length, so a zero byte inside the string does not cut it short. A missing key, or a
// value that is not a string (its string length is 0), gives an empty string.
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

// The inverse of partitions_json, and it expects entries of that shape, with all five keys
// present. A null array gives an empty list.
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
        // The first three characters of the device, "mtd", are skipped to get the number: "mtd12"
        // gives 12. The values are in the order of PartitionState's members, which this
        // initialization depends on.
        out.push_back({json_object_get_string(field("name")), std::atoi(device.c_str() + 3),
                       json_object_get_string(field("state")), json_object_get_boolean(field("moved")) != 0,
                       json_object_get_boolean(field("resized")) != 0});
    }
    return out;
}

// A case without a point, such as the clean run, is named by its kind. The label appears in the
// table, in the JSON and as the JUnit test name.
std::string Case::label() const
{
    if (!point) {
        return kind;
    }
    return (kind == "flash-fault" ? "fault " : "power cut ") + point->label() + (failingRerun ? ", failing rerun" : "");
}

// A case that has not run counts against the result just as a failed one does, so a rehearsal with
// skipped cases does not pass. Without the clean run's reference there is nothing to judge by, and
// the answer is false.
bool Report::passed() const
{
    if (interrupted || ref == nullptr || cases == nullptr) {
        return false;
    }
    for (const Case& c : *cases) {
        if (!c.done || !c.outcome.passes()) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> log_tail(const std::string& log, size_t lines)
{
    std::vector<std::string> all = lines_of(log);
    // The test keeps the iterator arithmetic in range: a log with no more than the wanted number
    // of lines is returned whole.
    if (all.size() > lines) {
        all.erase(all.begin(), all.end() - static_cast<long>(lines));
    }
    return all;
}

static void print_table_text(const Report& r, std::ostream& out)
{
    out << "Rehearsal of " << r.patch << " on " << r.appliance << " (" << r.model << ", "
        << (r.medium == "emmc" ? "eMMC and MTD flash" : "MTD flash") << ")\n";
    out << "updater: " << r.updater << " (" << (r.architecture.empty() ? "script" : r.architecture)
        << (r.emulated ? ", under qemu user-mode emulation" : "") << ")\n";
    for (const std::string& n : r.notes) {
        out << "note: " << n << "\n";
    }
    out << "\n";
    if (r.ref == nullptr) {
        out << "The clean run did not end: the rehearsal was interrupted.\n";
        return;
    }
    const sw::Reference& ref = *r.ref;
    const sw::Outcome& clean = r.cases->front().outcome;
    out << "Clean run: exit " << clean.status << ", " << sw::verdict_name(clean.verdict, clean.status) << "\n";
    if (!ref.steps.empty()) {
        std::string steps;
        for (const std::string& s : ref.steps) {
            steps += (steps.empty() ? "" : "; ") + s;
        }
        out << "  front end: " << steps << "\n";
    }
    out << "  progress:";
    for (const std::string& p : ref.progress) {
        out << " [" << one_line(p) << "]";
    }
    out << "\n  message: " << (clean.message.empty() ? "(none)" : message_text(clean.message)) << "\n";
    for (const std::string& line : lines_of(ref.updateLog)) {
        out << "  update log: " << one_line(line) << "\n";
    }
    for (const sw::PartitionState& p : clean.partitions) {
        out << "  flash mtd" << p.number << " (" << p.name << "): " << state_words(p) << "\n";
    }
    if (!clean.emmc.empty()) {
        std::string files;
        for (const std::string& f : clean.emmc) {
            files += (files.empty() ? "" : ", ") + f;
        }
        out << "  eMMC boot files: " << files << "\n";
    }
    for (const std::string& s : clean.staged) {
        out << "  staged: /volume1/" << s << "\n";
    }
    if (!clean.passes()) {
        out << "  FAILED: " << clean.reason << "\n  system log, last lines:\n";
        for (const std::string& line : log_tail(clean.detail)) {
            out << "    " << line << "\n";
        }
    }
    out << "\n";
    size_t width = 4;
    for (const Case& c : *r.cases) {
        width = std::max(width, c.label().size());
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-26s %5s %7s  %s\n", static_cast<int>(width), "case", "outcome", "exit",
                  "seconds", "detail");
    out << line;
    for (const Case& c : *r.cases) {
        if (!c.done) {
            continue;
        }
        const sw::Outcome& o = c.outcome;
        std::string detail = !o.passes() && !o.reason.empty() ? o.reason : one_line(o.progress);
        if (o.verdict == sw::Verdict::Refused && !o.message.empty()) {
            detail += " " + message_text(o.message);
        }
        std::string verdict = sw::verdict_name(o.verdict, o.status);
        if (o.verdict == sw::Verdict::CompletedWithExit && !o.allowed) {
            verdict += " (FAILED)";
        }
        std::snprintf(line, sizeof line, "%-*s  %-26s %5d %7.1f  ", static_cast<int>(width), c.label().c_str(),
                      verdict.c_str(), o.status, c.seconds);
        out << line << detail << "\n";
    }
    std::map<std::string, int> t = tally(r);
    out << "\n" << cases_run(r) << " cases in " << clock_text(r.seconds) << ": " << t["completed"] << " completed, "
        << t["completed-exit"] << " completed with an allowed non-zero exit, " << t["refused"]
        << " refused before any change, " << t["restored"] << " restored, " << t["not-reached"] << " not reached, "
        << t["failed"] << " FAILED";
    if (t["skipped"] != 0) {
        out << ", " << t["skipped"] << " not run";
    }
    out << "\n";
    std::string why;
    for (const Case& c : *r.cases) {
        why = !c.done && !c.skipped.empty() ? c.skipped : why;
    }
    if (r.interrupted) {
        out << "INTERRUPTED: " << cases_run(r) << " of " << r.planned << " cases ran\n";
    } else if (!why.empty()) {
        out << "NOT RUN: " << t["skipped"] << " of " << r.planned << " cases (" << why << ")\n";
    }
    bool first = true;
    for (const Case& c : *r.cases) {
        if (c.done && !c.outcome.passes() && !c.outcome.detail.empty() && c.kind != "clean") {
            out << (first ? "\n" : "") << "--- system log of the FAILED case " << c.label() << "\n" << c.outcome.detail;
            first = false;
        }
    }
}

void print_table(const Report& r, std::ostream& shown)
{
    // Much of it is what the updater wrote: shown only as clean text.
    std::ostringstream out;
    print_table_text(r, out);
    shown << clean_text(out.str());
}

// Whole seconds in UTC with fixed-width fields, so two such texts compare as strings in the order
// of time. merge picks the earliest start that way.
std::string utc_text(std::chrono::system_clock::time_point t)
{
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm {};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

json_object* report_json(const Report& r)
{
    json_object* root = json_object_new_object();
    put(root, "schema", json_object_new_int(2));
    put(root, "tool", json_object_new_string("kest-rehearse"));
    put(root, "patch", jstr(r.patch));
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
    return root;
}

bool write_json(json_object* root, const std::string& path, std::string& error)
{
    // The text json-c returns belongs to root, so it is copied into a string before use. The flags
    // indent it and leave slashes in paths unescaped.
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    return write_atomic(path, text + "\n", error);
}

// Reads the JSON form, so it needs the keys that report_json and case_json write. The cases are
// turned into text first, because the counts of tests, failures and skips stand in the opening
// tags before them.
bool write_junit(json_object* root, const std::string& path, std::string& error)
{
    size_t failures = 0;
    size_t skipped = 0;
    size_t count = 0;
    std::string body;
    json_object* cases = member(root, "cases");
    for (size_t i = 0; cases != nullptr && i < json_object_array_length(cases); ++i) {
        json_object* c = json_object_array_get_idx(cases, i);
        ++count;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", json_object_get_double(member(c, "seconds")));
        body += "    <testcase classname=\"kest-rehearse." + text_of(c, "kind") + "\" name=\"" +
                xml(text_of(c, "label")) + "\" time=\"" + seconds + "\">\n";
        std::string outcome = text_of(c, "outcome");
        // Must come before the test of passed, which is false for a skipped case as well; the
        // other way round, each skipped case would be reported as a failure.
        if (outcome == "skipped") {
            ++skipped;
            body += "      <skipped message=\"" + xml(text_of(c, "reason")) + "\"/>\n";
        } else if (!json_object_get_boolean(member(c, "passed"))) {
            ++failures;
            std::string tail;
            json_object* lines = member(c, "log_tail");
            for (size_t k = 0; lines != nullptr && k < json_object_array_length(lines); ++k) {
                tail += std::string(json_object_get_string(json_object_array_get_idx(lines, k))) + "\n";
            }
            // Type and message fall back to the outcome identifier when the case has no failure or
            // reason, so neither attribute is left empty while an outcome is known.
            std::string type = text_of(c, "failure").empty() ? outcome : text_of(c, "failure");
            std::string message = text_of(c, "reason").empty() ? outcome : text_of(c, "reason");
            body += "      <failure type=\"" + xml(type) + "\" message=\"" + xml(message) + "\">" + xml(tail) +
                    "</failure>\n";
        }
        body += "    </testcase>\n";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", json_object_get_double(member(root, "seconds")));
    // JUnit's timestamp is ISO 8601 without a zone; the rehearsal's is UTC.
    std::string timestamp = text_of(root, "started");
    if (!timestamp.empty() && timestamp.back() == 'Z') {
        timestamp.pop_back();
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" + std::to_string(count) +
                       "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                       std::to_string(skipped) + "\" time=\"" + seconds + "\">\n  <testsuite name=\"kest-rehearse " +
                       xml(text_of(root, "patch")) + "\" tests=\"" + std::to_string(count) + "\" failures=\"" +
                       std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
                       "\" time=\"" + seconds + "\" timestamp=\"" + xml(timestamp) + "\">\n" + body;
    std::string verdict = text_of(root, "verdict");
    // JUnit counts cannot say that a rehearsal stopped early, so this is added as text, for
    // example "interrupted: 12 of 40 cases ran".
    if (verdict == "interrupted" || verdict == "running") {
        json_object* summary = member(root, "summary");
        text += "    <system-err>" + std::string(verdict == "running" ? "incomplete" : "interrupted") + ": " +
                std::to_string(json_object_get_int(member(summary, "run"))) + " of " +
                std::to_string(json_object_get_int(member(summary, "planned"))) + " cases ran</system-err>\n";
    }
    text += "  </testsuite>\n</testsuites>\n";
    return write_atomic(path, text, error);
}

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

int merge(const std::vector<std::string>& inputs, const std::string& json, const std::string& junit)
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
        json_object* j = json_object_from_file(path.c_str());
        if (j == nullptr || !json_object_is_type(j, json_type_object)) {
            json_object_put(j);
            return refuse(path + " is not a JSON report");
        }
        reports.push_back(j);
        if (text_of(j, "tool") != "kest-rehearse" || !json_object_is_type(member(j, "schema"), json_type_int) ||
            json_object_get_int(member(j, "schema")) != 2) {
            return refuse(path + " is not a kest-rehearse report of schema 2");
        }
        if (std::string problem = shape_problem(j); !problem.empty()) {
            return refuse(path + " is not a whole report: " + problem);
        }
    }
    if (reports.empty()) {
        return refuse("no reports to merge");
    }
    // The shards of one rehearsal: the same patch, appliance, updater and
    // options, each shard once.
    json_object* first = reports.front();
    auto same = [](json_object* a, json_object* b, const char* key) {
        return std::string(json_object_to_json_string_ext(member(a, key), JSON_C_TO_STRING_PLAIN)) ==
               json_object_to_json_string_ext(member(b, key), JSON_C_TO_STRING_PLAIN);
    };
    json_object* shard = member(first, "shard");
    int count = shard != nullptr ? json_object_get_int(member(shard, "count")) : 1;
    if (static_cast<size_t>(count) != reports.size()) {
        return refuse(inputs.front() + " is one of " + std::to_string(count) + " shards, and " +
                      std::to_string(reports.size()) + (reports.size() == 1 ? " report was" : " reports were") +
                      " given");
    }
    std::set<int> seen;
    for (size_t i = 0; i < reports.size(); ++i) {
        for (const char* key : {"patch", "appliance", "updater_sha256", "checksum_sha256", "options"}) {
            if (!same(first, reports[i], key)) {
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
                            "checksum_sha256", "architecture", "emulated", "options"}) {
        put(out, key, json_object_get(member(first, key)));
    }
    put(out, "shard", nullptr);
    std::vector<std::string> notes;
    bool complete = true;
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
        complete = complete && json_object_get_boolean(member(r, "complete"));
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
    bool passed = complete && !interrupted;
    for (const auto& [index, c] : byIndex) {
        json_object_array_add(cases, json_object_get(c));
        std::string outcome = text_of(c, "outcome");
        bool ok = json_object_get_boolean(member(c, "passed")) != 0;
        ++t[outcome == "skipped" ? "skipped" : ok ? outcome : "failed"];
        passed = passed && ok;
    }
    if (complete && static_cast<int64_t>(byIndex.size()) != unsharded) {
        return refuse("the reports hold " + std::to_string(byIndex.size()) + " of the rehearsal's " +
                      std::to_string(unsharded) + " cases");
    }
    const char* verdict = interrupted ? "interrupted" : !complete ? "running" : passed ? "passed" : "failed";
    put(out, "verdict", json_object_new_string(verdict));
    put(out, "complete", json_object_new_boolean(complete));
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
    std::string error;
    int status = passed ? 0 : 1;
    for (const auto& [path, write] : {std::pair{json, &write_json}, std::pair{junit, &write_junit}}) {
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
