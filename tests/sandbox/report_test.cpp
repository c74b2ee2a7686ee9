// kest-rehearse's reports: the shards' reports merged into the whole run's,
// a damaged one refused by name, and the text they carry, clean whatever
// the updater wrote.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "report/report.hpp"
#include "sandbox/rehearse_fixture.hpp"

namespace {

using namespace rehearsefx;

// The shards of a rehearsal, merged, are the rehearsal run whole: every
// case of the whole list once, under its name and in its place, the clean
// run once, each passed, though the shards ran on runners of other sizes
// (--jobs). A shard alone does not merge.
TEST(RehearsalShards, MergedEqualTheWholeRun)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    // A driver buffer that cannot be given back fails the run after the
    // update is done: exit 23, allowed.
    Tool whole = run_tool({scratch.host("/patch"), "--faults", "--allow-exit=23", "--list-cases"});
    ASSERT_EQ(whole.status, 0) << whole.err << whole.out;
    for (const char* k : {"1", "2"}) {
        Tool t = run_tool({scratch.host("/patch"), "--faults", "--allow-exit=23", *k == '1' ? "--jobs=2" : "--jobs=3",
                           std::string("--shard=") + k + "/2", "--json", scratch.host(std::string("/shard") + k + ".json")});
        ASSERT_EQ(t.status, 0) << t.err << t.out;
    }
    Tool alone = run_tool({"merge", scratch.host("/shard2.json"), "--json", scratch.host("/alone.json")});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("is one of 2 shards, and 1 report was given"), std::string::npos) << alone.err;
    EXPECT_FALSE(scratch.exists("/alone.json"));
    Tool merged = run_tool({"merge", scratch.host("/shard1.json"), scratch.host("/shard2.json"), "--json",
                            scratch.host("/merged.json"), "--junit", scratch.host("/merged.xml")});
    EXPECT_EQ(merged.status, 0) << merged.err << merged.out;
    for (const std::string& p : report_problems(scratch.host("/merged.json"), scratch.host("/merged.xml"))) {
        ADD_FAILURE() << p;
    }
    Report r = report_of(scratch.read("/merged.json"));
    EXPECT_EQ(r.verdict, "passed");
    std::string list;
    size_t index = 0;
    for (const Case& c : r.cases) {
        list += std::to_string(index++) + "\t" + c.label + "\n";
        EXPECT_NE(c.outcome, "failed") << c.label << ": " << c.reason;
    }
    EXPECT_GT(r.cases.size(), 3U);
    EXPECT_EQ(list, whole.out);
    EXPECT_LT(report_of(scratch.read("/shard1.json")).cases.size(), r.cases.size());
}

// A shard's report that a kill cut short or left unfinished, or that a hand
// edited, is refused by name, exit 2, and the merge writes nothing; the
// same two shards undamaged merge, as do shards of other --jobs. The shards
// are the fuzz target's seed (two reports split at NUL).
TEST(RehearsalShards, DamagedReportIsRefusedAndNothingWritten)
{
    std::ifstream seed(std::string(KEST_REHEARSE_DIR) + "/../../fuzz/corpus/report/two_shards", std::ios::binary);
    std::string both((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
    size_t nul = both.find('\0');
    ASSERT_NE(nul, std::string::npos);
    const std::string first = both.substr(0, nul);
    const std::string second = both.substr(nul + 1);
    // `sealed`: edited as kest-rehearse would have written it, its digest
    // made anew.
    auto edited = [&](const std::function<void(json_object*)>& edit, bool sealed = false) {
        json_object* j = json_tokener_parse(second.c_str());
        edit(j);
        if (sealed) {
            json_object_object_add(j, "report_sha256", json_object_new_string(rehearse::report_digest(j).c_str()));
        }
        std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
        json_object_put(j);
        return text;
    };
    auto firstCase = [](json_object* j) { return json_object_array_get_idx(member(j, "cases"), 0); };
    struct Row {
        const char* name;
        std::string second;
        const char* says;  // "" when the merge must succeed
    };
    const Row rows[] = {
        {"whole", second, ""},
        {"cut short", second.substr(0, second.size() / 2), "is not a JSON report"},
        {"cases not a list", edited([](json_object* j) { json_object_object_add(j, "cases", json_object_new_object()); }),
         "is not a whole report: its cases are not a list"},
        {"a note null", edited([](json_object* j) { json_object_array_add(member(j, "notes"), nullptr); }),
         "is not a whole report: its notes are not a list of texts"},
        {"a case past the list",
         edited([&](json_object* j) { json_object_object_add(firstCase(j), "index", json_object_new_int(99)); }),
         "is not a whole report: its case 1 has no place in the rehearsal's list"},
        {"a log line a number",
         edited([&](json_object* j) {
             json_object* tail = json_object_new_array();
             json_object_array_add(tail, json_object_new_int(7));
             json_object_object_add(firstCase(j), "log_tail", tail);
         }),
         "is not a whole report: its case 1 does not say whether it passed, how long it took or what it logged"},
        {"an outcome edited",
         edited([&](json_object* j) {
             json_object_object_add(firstCase(j), "outcome", json_object_new_string("restored"));
         }),
         "was changed after kest-rehearse wrote it: its report_sha256 is not the digest of what it holds"},
        {"no digest", edited([](json_object* j) { json_object_object_del(j, "report_sha256"); }),
         "is not a whole report: it carries no digest of itself (report_sha256)"},
        {"left by a kill",
         edited(
             [](json_object* j) {
                 json_object_object_add(j, "complete", json_object_new_boolean(false));
                 json_object_object_add(j, "verdict", json_object_new_string("running"));
             },
             true),
         "is not complete: the rehearsal that wrote it had not ended"},
        {"of other --jobs",
         edited([](json_object* j) { json_object_object_add(member(j, "options"), "jobs", json_object_new_int(7)); },
                true),
         ""},
    };
    Sandbox scratch;
    scratch.write("/one.json", first);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch.write("/two.json", row.second);
        scratch.remove("/merged.json");
        scratch.remove("/merged.xml");
        Tool t = run_tool({"merge", scratch.host("/one.json"), scratch.host("/two.json"), "--json",
                           scratch.host("/merged.json"), "--junit", scratch.host("/merged.xml")});
        if (*row.says == '\0') {
            EXPECT_EQ(t.status, 0) << t.err << t.out;
            EXPECT_TRUE(scratch.exists("/merged.json") && scratch.exists("/merged.xml"));
            continue;
        }
        EXPECT_EQ(t.status, 2) << t.out;
        EXPECT_NE(t.err.find(scratch.host("/two.json") + " " + row.says), std::string::npos) << t.err;
        EXPECT_FALSE(scratch.exists("/merged.json") || scratch.exists("/merged.xml"));
    }
}

// Text as the reports and the table carry it: UTF-8 kept, the rest one
// U+FFFD per byte.
TEST(ReportText, KeepsTextOnly)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> rows[] = {
        {"plain\ttab\nline", "plain\ttab\nline"},
        {"caf\xC3\xA9 \xF0\x9F\x94\xA5", "caf\xC3\xA9 \xF0\x9F\x94\xA5"},  // two- and four-byte forms
        {"\xFF", r},
        {"\xC0\x80", r + r},                 // an overlong NUL
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xE2\x82", r + r},                 // cut short
        {"\x1B[31mred", r + "[31mred"},       // a terminal's escape
        {"\xC2\x9B", r + r},                 // C1's escape
        {"\xEF\xBF\xBE", r + r + r},         // U+FFFE
        {std::string("nul\0", 4), "nul" + r},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(rehearse::clean_text(in), out) << in;
    }
}

// The digest a report carries of itself is Python's: each row's digest is
// hashlib.sha256 of json.dumps(row less report_sha256, sort_keys=True,
// separators=(",", ":"), ensure_ascii=False), as Debian's python3 gave it,
// so that a CI checks a report with its own interpreter; the first row's
// members stand out of order.
TEST(ReportDigest, IsPythonsCanonicalJsonDigested)
{
    const std::pair<const char*, const char*> rows[] = {
        {R"({"b":1, "a":[true,false,null], "c":{"z":"y","x":-7}})",
         "4c5315b566cb6f0e16ca717a269efc4d469a8596c51ddd8979342f58b8b00dd6"},
        {R"({"seconds":[0.0,-0.0,1.0,0.1,0.0001,1e-05,123.456,1.250841921,1e16,1e15,2.5e-07,1e100]})",
         "6705c14e13c4b86213cd5be02b1a5b6b6c2d69f79065275b6feaa075fa5eae0c"},
        {R"({"text":"tab\tline\nquote\" back\\ slash/ caf\u00e9 \u0001 \ud83d\udd25","\u00e9":1,"e":2,"Z":3})",
         "e7e00614c90e37088e1031c9f55f32f2b4f727ba1785b1929c7e4fd02de2daa7"},
        {R"({"report_sha256":"left out","cases":[{"report_sha256":"kept"}]})",
         "93e7a5a7ab41ca67611907bf2ce4f5ec507af8cea97b2a4d88cb554f7469403c"},
    };
    for (const auto& [text, digest] : rows) {
        json_object* j = json_tokener_parse(text);
        ASSERT_NE(j, nullptr) << text;
        EXPECT_EQ(rehearse::report_digest(j), digest) << text;
        json_object_put(j);
    }
}

// What a failing updater writes reaches the reports' reasons and log
// tails: bytes that are not UTF-8 and control characters must leave both
// reports readable by a CI.
TEST(RehearsalReports, StayReadableWhateverTheUpdaterWrites)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/scribbler",
                  "#!/bin/sh\n"
                  "printf 'P:\\377\\376 ]]> \\001\\033[31m <b>&amp;\\300\\200' > /tmp/update.progress\n"
                  "logger -t updater \"$(printf '\\377\\376 not text \\001')\"\n"
                  "exit 0\n",
                  0755);
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/scribbler"), "--json",
                       scratch.host("/report.json"), "--junit", scratch.host("/report.xml")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    // Nor does a terminal's escape reach the CI's log.
    EXPECT_EQ(t.out.find('\033'), std::string::npos) << t.out;
    EXPECT_EQ(t.err.find('\033'), std::string::npos) << t.err;
    for (const std::string& problem : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << problem;
    }
}

}  // namespace
