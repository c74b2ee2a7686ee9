// The table on stdout: the clean run as the front end saw it, each case
// with its outcome, and the summary.
#include "report/internal.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/text.hpp"

namespace rehearse {

using namespace detail;
using kestsim::lines_of;

namespace {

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

void print_table_text(const Report& r, std::ostream& out)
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
        // Ended from outside (its time, a bound): nothing of it to show but why.
        const Case& clean = r.cases->front();
        out << (clean.done ? "The clean run FAILED: " + clean.outcome.reason
                           : std::string("The clean run did not end: the rehearsal was interrupted."))
            << "\n";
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
            detail += ' ';
            detail += message_text(o.message);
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

}  // namespace

void print_table(const Report& r, std::ostream& shown)
{
    // Much of it is what the updater wrote: shown only as clean text.
    std::ostringstream out;
    print_table_text(r, out);
    shown << clean_text(out.str());
}

}  // namespace rehearse
