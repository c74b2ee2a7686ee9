// kest-rehearse merge on arbitrary reports: the shards a CI hands back may
// be cut short by a hard kill, edited, or of another tool. Whatever they
// hold, the merge either writes a whole report of the shards or refuses
// with exit 2 and writes nothing. The input is up to four reports, split at
// NUL bytes (which no JSON text holds). Each input is merged as it is, and
// again with every report that parses given its digest anew: no mutation
// finds a SHA-256, and what the merge does past the digest must be fuzzed
// too.
#include <sys/stat.h>

#include <json-c/json.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "report/report.hpp"

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> reports;
    for (size_t at = 0; reports.size() < 4;) {
        size_t end = input.find('\0', at);
        reports.emplace_back(input.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    for (bool sealed : {false, true}) {
        std::vector<std::string> paths;
        for (const std::string& text : reports) {
            json_object* j = sealed ? json_tokener_parse(text.c_str()) : nullptr;
            if (json_object_is_type(j, json_type_object)) {
                json_object_object_add(j, "report_sha256", json_object_new_string(rehearse::report_digest(j).c_str()));
            }
            paths.push_back(fuzz::put("shard" + std::to_string(paths.size()) + ".json",
                                      j != nullptr ? json_object_to_json_string(j) : text));
            json_object_put(j);
        }
        const std::string json = fuzz::scratch() + "/merged.json";
        const std::string junit = fuzz::scratch() + "/merged.xml";
        ::unlink(json.c_str());
        ::unlink(junit.c_str());
        // The merge speaks on the standard streams; a run of millions of
        // inputs keeps them quiet.
        std::ostringstream said;
        std::streambuf* out = std::cout.rdbuf(said.rdbuf());
        std::streambuf* err = std::cerr.rdbuf(said.rdbuf());
        int status = rehearse::merge(paths, json, junit, {});
        // What a merge writes is a whole report, its digest its own: it
        // merges again, alone.
        int again = status == 2 ? 2 : rehearse::merge({json}, {}, {}, {});
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        if ((status != 0 && status != 1 && status != 2) || (status != 2 && again != status)) {
            __builtin_trap();
        }
        // A refusal leaves nothing behind; a merge writes both reports.
        if (status == 2 ? exists(json) || exists(junit) : !exists(json) || !exists(junit)) {
            __builtin_trap();
        }
    }
    // What reaches the reports as text is clean once and stays so.
    std::string clean = rehearse::clean_text(input);
    if (rehearse::clean_text(clean) != clean) {
        __builtin_trap();
    }
    return 0;
}
