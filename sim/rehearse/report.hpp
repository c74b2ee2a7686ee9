// The reports of a rehearsal: the table on stdout, the JSON report (its
// contract is report.schema.json beside this file) and the JUnit report.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rehearse/rehearse.hpp"
#include "sandbox/sweep.hpp"

struct json_object;

namespace rehearse {

namespace sw = sandbox::sweep;

// One case of the rehearsal.
struct Case {
    std::string kind;  // "clean", "flash-fault" or "power-cut"
    std::optional<sw::Point> point;
    bool failingRerun = false;  // a power cut followed by a failing rerun, then a clean run
    std::function<sw::Outcome()> run;
    sw::Outcome outcome;
    bool done = false;

    // "power cut rename /volume1/checksum.kest #1/1, failing rerun"...
    [[nodiscard]] std::string label() const;
};

struct Report {
    const Options* options = nullptr;
    std::string patch;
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
    bool interrupted = false;

    // Whether every case that ran passed, and none was left out.
    [[nodiscard]] bool passed() const;
};

void print_table(const Report& report, std::ostream& out);
// Write the report to `path` (through a temporary file and a rename).
// False with `error` when it cannot.
bool write_json(const Report& report, const std::string& path, std::string& error);
bool write_junit(const Report& report, const std::string& path, std::string& error);

// The flash partitions of a case as the JSON report gives them, and back.
json_object* partitions_json(const std::vector<sw::PartitionState>& partitions);
std::vector<sw::PartitionState> partitions_from(json_object* parts);

// The last `lines` lines of a system log.
std::vector<std::string> log_tail(const std::string& log, size_t lines = 30);

}  // namespace rehearse
