// What the power-cut library is told to do, in three files of its own that
// the sandbox writes and the library reads:
//   /sim/cut/plan   "record": the next runs record every change they make
//                   (format/cut_log.hpp); "kill <op> <nth> <key>": the run
//                   dies just before the nth change <op> of <key>; "fail
//                   <op> <nth> <key>": that change (a rename, unlink, rmdir
//                   or fsync) fails with EIO, as on a failing disk; empty:
//                   the calls are only passed on
//   /sim/cut/nproc  "<record>\n<ms>\n": from the first new process after the
//                   progress file showed a record beginning with <record>
//                   (empty: the first), every new process fails with EAGAIN
//                   for <ms> milliseconds (negative: for good)
//   /sim/cut/hold   "<record>\n": the run's programs wait at their next
//                   change or new process once the progress file shows a
//                   record beginning with <record>, until the sandbox
//                   removes the file
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#pragma GCC visibility push(hidden)

namespace kestsim {

struct CutPlan {
    enum class Mode { Off, Record, Kill, Fail };
    Mode mode = Mode::Off;
    std::string op;
    long nth = 0;
    std::string key;
};

inline std::string cut_plan_text(const CutPlan& p)
{
    switch (p.mode) {
    case CutPlan::Mode::Off:
        return "";
    case CutPlan::Mode::Record:
        return "record\n";
    case CutPlan::Mode::Kill:
    case CutPlan::Mode::Fail:
        break;
    }
    return std::string(p.mode == CutPlan::Mode::Kill ? "kill " : "fail ") + p.op + " " + std::to_string(p.nth) + " " +
           p.key + "\n";
}

inline CutPlan parse_cut_plan(const char* file)
{
    CutPlan p;
    std::string text(file, std::strcspn(file, "\n"));
    if (text == "record") {
        p.mode = CutPlan::Mode::Record;
        return p;
    }
    char op[32] = {};
    long nth = 0;
    int used = 0;
    char verb[8] = {};
    if (std::sscanf(text.c_str(), "%7s %31s %ld %n", verb, op, &nth, &used) == 3 && used > 0 &&
        (std::strcmp(verb, "kill") == 0 || std::strcmp(verb, "fail") == 0)) {
        p.mode = verb[0] == 'k' ? CutPlan::Mode::Kill : CutPlan::Mode::Fail;
        p.op = op;
        p.nth = nth;
        p.key = text.substr(static_cast<size_t>(used));
    }
    return p;
}

struct TablePlan {
    bool active = false;
    std::string record;
    long hold = 0;  // milliseconds; negative: for good
};

inline std::string table_plan_text(const std::string& record, long holdMs)
{
    return record + "\n" + std::to_string(holdMs) + "\n";
}

inline TablePlan parse_table_plan(const char* file)
{
    TablePlan p;
    const char* line = std::strchr(file, '\n');
    if (line == nullptr) {
        return p;
    }
    p.active = true;
    p.record.assign(file, static_cast<size_t>(line - file));
    p.hold = std::strtol(line + 1, nullptr, 10);
    return p;
}

inline std::string hold_text(const std::string& record)
{
    return record + "\n";
}

// The record a hold waits for.
inline std::string parse_hold(const char* file)
{
    const char* end = std::strchr(file, '\n');
    return end != nullptr ? std::string(file, static_cast<size_t>(end - file)) : std::string(file);
}

}  // namespace kestsim

#pragma GCC visibility pop
