// The reports of a rehearsal: the table on stdout, the JSON report (its
// contract is report.schema.json beside this file), the JUnit report, the
// merge of the shards' reports, and the clean text they all carry. The
// gate fills the cases and the report; nothing here runs a case.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cases/runs.hpp"
#include "report/options.hpp"

struct json_object;

namespace rehearse {

namespace sw = sandbox::sweep;

// One case of the rehearsal.
struct Case {
    std::string kind;  // "clean", "flash-fault", "power-cut" or "second-cut"
    size_t index = 0;  // its place in the rehearsal's whole list (all shards), the clean run 0
    std::optional<sw::Point> point;
    // A second cut: where the rerun after the cut at `point` was cut in its
    // turn, a place of that rerun's own.
    std::optional<sw::Point> second;
    bool failingRerun = false;  // the last cut followed by a failing rerun, then a clean run
    std::function<sw::Outcome()> run;
    sw::Outcome outcome;
    bool done = false;
    std::string skipped;  // why it did not run: the budget ran out, an interrupt
    std::string started;  // when it began, UTC ("2026-12-14T09:30:00Z")
    double seconds = 0;   // how long it took, the building of its appliances included

    // "power cut rename /volume1/checksum.kest #1/1, failing rerun", "power
    // cut kill-write 2 #4/16, then rerun cut kill-write 3 #1/1"...
    [[nodiscard]] std::string label() const;
};

struct Report {
    const Options* options = nullptr;
    std::string patch;
    std::string patchVersion;  // "6.3-7500", from the patch's VERSION ("" when it names none)
    std::string appliance;
    std::string model;
    std::string medium;  // "mtd" or "emmc"
    std::string updater;
    std::string architecture;  // "x86_64", "aarch64", "" for a script
    bool emulated = false;
    int jobs = 1;  // cases run at once
    std::vector<std::string> notes;
    const sw::Reference* ref = nullptr;  // null before the clean run ended
    const std::vector<Case>* cases = nullptr;
    size_t planned = 0;  // the cases the rehearsal meant to run, the clean run included
    size_t unsharded = 0;  // the cases of all the shards together, the clean run counted once
    bool interrupted = false;
    bool complete = false;  // false while cases still run: a report written as they end
    std::string started;    // UTC, as Case::started
    double seconds = 0;
    std::string updaterSha256;
    std::string checksumSha256;  // of the patch's checksum.kest

    // Whether every case ran and passed.
    [[nodiscard]] bool passed() const;
};

void print_table(const Report& report, std::ostream& out);
// The JSON report (report.schema.json); the caller frees it.
json_object* report_json(const Report& report);
// Write a JSON report, or the JUnit XML made from one, to `path` (through
// a temporary file and a rename). False with `error` when it cannot.
bool write_json(json_object* report, const std::string& path, std::string& error);
bool write_junit(json_object* report, const std::string& path, std::string& error);
// The digest a JSON report carries of itself (its report_sha256): the
// SHA-256, in hex, of the report less that member as Python's
// json.dumps(report, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) writes it. It shows merge a report edited or damaged
// since it was written; it is no signature: whoever can edit a report can
// compute it again.
std::string report_digest(json_object* report);
// kest-rehearse merge: the reports of the shards of one rehearsal as one
// report. Exit status as a rehearsal's; 2 when the reports do not belong
// together, or one is not whole: cut short, edited, or of a rehearsal that
// had not ended (the reason on stderr).
int merge(const std::vector<std::string>& inputs, const std::string& json, const std::string& junit,
          const std::string& html);
// kest-rehearse render: the page of a report already written. 0, or 2 when
// the report cannot be read or the page written (the reason on stderr).
int render(const std::string& input, const std::string& html);
// The page of a JSON report (report/page/), to `path`.
bool write_page(json_object* report, const std::string& path, std::string& error);

// `s` as text any reader takes: what is not UTF-8, and control characters
// but for tab and newline (a terminal's escapes among them), become U+FFFD.
// What a rehearsed updater wrote reaches the table and the reports.
std::string clean_text(std::string_view s);

// "m:ss" for a number of seconds.
std::string clock_text(double seconds);
// A member of a JSON object (null when it is missing or null), and its text
// ("" then).
json_object* member(json_object* j, const char* key);
std::string text_of(json_object* j, const char* key);

// "2026-12-14T09:30:00Z" for a time of the system clock.
std::string utc_text(std::chrono::system_clock::time_point t);

// The flash partitions of a case as the JSON report gives them, and back.
json_object* partitions_json(const std::vector<sw::PartitionState>& partitions);
std::vector<sw::PartitionState> partitions_from(json_object* parts);

// The last `lines` lines of a system log.
std::vector<std::string> log_tail(const std::string& log, size_t lines = 30);

}  // namespace rehearse
