// What the files of the reports share among themselves.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.hpp"

namespace rehearse::detail {

// `s` on one line: newlines and tabs as blanks, no trailing blank.
std::string one_line(std::string s);
// The sentence the front end shows of a message file.
std::string message_text(const std::string& messageFile);
// The tally of the report's summary, by outcome identifier; "failed" counts
// every case that ran and did not pass (a run that completed with an exit
// not allowed too), so that the summary agrees with the exit status.
std::map<std::string, int> tally(const Report& r);
size_t cases_run(const Report& r);
// `text` to `path` through a synced temporary file and a rename; false
// with `error` when it cannot.
bool write_atomic(const std::string& path, const std::string& text, std::string& error);
// `j` less its member `leaveOut` as report_digest writes it before it
// digests it: members in order of their names, numbers by their value, so
// that two JSON texts that mean the same are the same text.
std::string canonical_json(json_object* j, const char* leaveOut = nullptr);
// `report` with its digest of itself (report_digest), the last thing done
// to a report before it is written.
void seal(json_object* report);
// The JSON report at `path`, when it is a kest-rehearse report of schema 2
// whose members have the types they should and whose digest is of what it
// holds (the caller frees it); null with `why` naming the file and what of
// it is wrong.
// Proof::AsItIs reads a report that does not prove itself too (its
// digest missing or not checking), `why` then saying so: a page shows any
// report, a merge only whole ones.
enum class Proof { Whole, AsItIs };
json_object* read_report(const std::string& path, std::string& why, Proof proof = Proof::Whole);
// JSON values of clean text.
json_object* jstr(std::string_view s);
json_object* strings(const std::vector<std::string>& items);
json_object* text_or_null(const std::string& s);
void put(json_object* o, const char* key, json_object* v);

}  // namespace rehearse::detail
