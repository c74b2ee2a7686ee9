#include "rehearse/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace rehearse {

namespace {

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

std::string message_text(const std::string& messageFile)
{
    // "extramsg=\"...\"": the sentence the front end shows.
    size_t q = messageFile.find('"');
    size_t e = messageFile.rfind('"');
    return q != std::string::npos && e > q ? messageFile.substr(q + 1, e - q - 1) : one_line(messageFile);
}

using sw::lines_of;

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

// The tally of the report's summary, by outcome identifier.
std::map<std::string, int> tally(const Report& r)
{
    std::map<std::string, int> t;
    for (const Case& c : *r.cases) {
        if (c.done) {
            ++t[sw::verdict_id(c.outcome.verdict)];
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

const char* verdict_of(const Report& r)
{
    return r.interrupted ? "interrupted" : r.passed() ? "passed" : "failed";
}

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

json_object* strings(const std::vector<std::string>& items)
{
    json_object* a = json_object_new_array();
    for (const std::string& s : items) {
        json_object_array_add(a, json_object_new_string(s.c_str()));
    }
    return a;
}

json_object* text_or_null(const std::string& s)
{
    return s.empty() ? nullptr : json_object_new_string(s.c_str());
}

void put(json_object* o, const char* key, json_object* v)
{
    json_object_object_add(o, key, v);
}

json_object* point_json(const sw::Point& p)
{
    json_object* j = json_object_new_object();
    std::string op = p.op.rfind("kill-", 0) == 0 ? p.op.substr(5) : p.op;
    put(j, "flash", json_object_new_boolean(p.flash));
    put(j, "operation", json_object_new_string(op.c_str()));
    put(j, "path", p.flash ? nullptr : json_object_new_string(p.where.c_str()));
    put(j, "device", p.flash ? json_object_new_string(p.where == "*" ? "any" : ("mtd" + p.where).c_str()) : nullptr);
    put(j, "index", json_object_new_int64(p.nth));
    put(j, "of", json_object_new_int64(p.of));
    return j;
}

json_object* case_json(const Case& c, size_t index)
{
    const sw::Outcome& o = c.outcome;
    json_object* j = json_object_new_object();
    put(j, "index", json_object_new_int64(static_cast<int64_t>(index)));
    put(j, "kind", json_object_new_string(c.kind.c_str()));
    put(j, "label", json_object_new_string(c.label().c_str()));
    put(j, "point", c.point ? point_json(*c.point) : nullptr);
    put(j, "rerun", json_object_new_string(c.kind != "power-cut" ? "none"
                                           : c.failingRerun     ? "failing-then-clean"
                                                                : "clean"));
    put(j, "outcome", json_object_new_string(sw::verdict_id(o.verdict)));
    put(j, "passed", json_object_new_boolean(o.passes()));
    put(j, "failure", text_or_null(o.failure));
    put(j, "reason", json_object_new_string(o.reason.c_str()));
    put(j, "exit", json_object_new_int(o.status));
    put(j, "last_record", json_object_new_string(one_line(o.progress).c_str()));
    put(j, "message", json_object_new_string(message_text(o.message).c_str()));
    put(j, "partitions", partitions_json(o.partitions));
    put(j, "staged", strings(o.staged));
    put(j, "emmc", strings(o.emmc));
    put(j, "log_tail", strings(o.passes() ? std::vector<std::string>{} : log_tail(o.detail)));
    return j;
}

std::string xml(const std::string& s)
{
    std::string out;
    for (char c : s) {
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

json_object* partitions_json(const std::vector<sw::PartitionState>& partitions)
{
    json_object* parts = json_object_new_array();
    for (const sw::PartitionState& p : partitions) {
        json_object* pj = json_object_new_object();
        put(pj, "name", json_object_new_string(p.name.c_str()));
        put(pj, "device", json_object_new_string(("mtd" + std::to_string(p.number)).c_str()));
        put(pj, "state", json_object_new_string(p.state.c_str()));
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

std::string Case::label() const
{
    if (!point) {
        return kind;
    }
    return (kind == "flash-fault" ? "fault " : "power cut ") + point->label() + (failingRerun ? ", failing rerun" : "");
}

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
    if (all.size() > lines) {
        all.erase(all.begin(), all.end() - static_cast<long>(lines));
    }
    return all;
}

void print_table(const Report& r, std::ostream& out)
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
    std::snprintf(line, sizeof line, "%-*s  %-26s %5s  %s\n", static_cast<int>(width), "case", "outcome", "exit",
                  "detail");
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
        std::snprintf(line, sizeof line, "%-*s  %-26s %5d  ", static_cast<int>(width), c.label().c_str(),
                      verdict.c_str(), o.status);
        out << line << detail << "\n";
    }
    std::map<std::string, int> t = tally(r);
    out << "\n" << cases_run(r) << " cases: " << t["completed"] << " completed, " << t["completed-exit"]
        << " completed with a non-zero exit, " << t["refused"] << " refused before any change, " << t["restored"]
        << " restored, " << t["not-reached"] << " not reached, " << t["failed"] << " FAILED\n";
    if (r.interrupted) {
        out << "INTERRUPTED: " << cases_run(r) << " of " << r.planned << " cases ran\n";
    }
    bool first = true;
    for (const Case& c : *r.cases) {
        if (c.done && !c.outcome.passes() && !c.outcome.detail.empty() && c.kind != "clean") {
            out << (first ? "\n" : "") << "--- system log of the FAILED case " << c.label() << "\n" << c.outcome.detail;
            first = false;
        }
    }
}

bool write_json(const Report& r, const std::string& path, std::string& error)
{
    json_object* root = json_object_new_object();
    put(root, "schema", json_object_new_int(1));
    put(root, "tool", json_object_new_string("kest-rehearse"));
    put(root, "patch", json_object_new_string(r.patch.c_str()));
    put(root, "appliance", json_object_new_string(r.appliance.c_str()));
    put(root, "model", json_object_new_string(r.model.c_str()));
    put(root, "medium", json_object_new_string(r.medium.c_str()));
    put(root, "updater", json_object_new_string(r.updater.c_str()));
    put(root, "architecture", json_object_new_string(r.architecture.c_str()));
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
    put(root, "options", options);
    put(root, "notes", strings(r.notes));
    put(root, "verdict", json_object_new_string(verdict_of(r)));
    put(root, "interrupted", json_object_new_boolean(r.interrupted));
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
        if ((*r.cases)[i].done) {
            json_object_array_add(cases, case_json((*r.cases)[i], i));
        }
    }
    put(root, "cases", cases);
    std::map<std::string, int> t = r.cases != nullptr ? tally(r) : std::map<std::string, int>{};
    json_object* summary = json_object_new_object();
    put(summary, "planned", json_object_new_int64(static_cast<int64_t>(r.planned)));
    put(summary, "run", json_object_new_int64(static_cast<int64_t>(r.cases != nullptr ? cases_run(r) : 0)));
    for (const char* id : {"completed", "completed-exit", "refused", "restored", "not-reached", "failed"}) {
        std::string key = id;
        for (char& c : key) {
            c = c == '-' ? '_' : c;
        }
        put(summary, key.c_str(), json_object_new_int(t[id]));
    }
    put(root, "summary", summary);
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return write_atomic(path, text + "\n", error);
}

bool write_junit(const Report& r, const std::string& path, std::string& error)
{
    size_t failures = 0;
    size_t run = r.cases != nullptr ? cases_run(r) : 0;
    std::string body;
    for (size_t i = 0; r.cases != nullptr && i < r.cases->size(); ++i) {
        const Case& c = (*r.cases)[i];
        if (!c.done) {
            continue;
        }
        body += "    <testcase classname=\"kest-rehearse." + c.kind + "\" name=\"" + xml(c.label()) + "\">\n";
        if (!c.outcome.passes()) {
            ++failures;
            std::string tail;
            for (const std::string& line : log_tail(c.outcome.detail)) {
                tail += line + "\n";
            }
            body += "      <failure type=\"" + xml(c.outcome.failure.empty() ? sw::verdict_id(c.outcome.verdict)
                                                                            : c.outcome.failure) +
                    "\" message=\"" + xml(c.outcome.reason.empty() ? sw::verdict_name(c.outcome.verdict, c.outcome.status)
                                                                    : c.outcome.reason) +
                    "\">" + xml(tail) + "</failure>\n";
        }
        body += "    </testcase>\n";
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"kest-rehearse " +
                       xml(r.patch) + "\" tests=\"" + std::to_string(run) + "\" failures=\"" +
                       std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                       std::to_string(r.planned > run ? r.planned - run : 0) + "\">\n" + body;
    if (r.interrupted) {
        text += "    <system-err>interrupted: " + std::to_string(run) + " of " + std::to_string(r.planned) +
                " cases ran</system-err>\n";
    }
    text += "  </testsuite>\n</testsuites>\n";
    return write_atomic(path, text, error);
}

}  // namespace rehearse
