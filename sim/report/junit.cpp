// The JUnit report, made from the JSON one: one test case per case.
#include "report/internal.hpp"

#include <json-c/json.h>

#include <cstdio>

namespace rehearse {

using namespace detail;

namespace {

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
            std::string type = text_of(c, "failure").empty() ? outcome : text_of(c, "failure");
            std::string message = text_of(c, "reason").empty() ? outcome : text_of(c, "reason");
            body += "      <failure type=\"" + xml(type) + "\" message=\"" + xml(message) + "\">" + xml(tail) +
                    "</failure>\n";
        }
        body += "    </testcase>\n";
    }
    // A JUnit reader sees only the cases listed: a rehearsal that did not
    // run them all (killed, interrupted, out of budget) is one error more,
    // or what ran would read as a pass.
    json_object* summary = member(root, "summary");
    int64_t run = json_object_get_int64(member(summary, "run"));
    int64_t planned = json_object_get_int64(member(summary, "planned"));
    std::string verdict = text_of(root, "verdict");
    size_t errors = 0;
    if (run < planned || verdict == "running" || verdict == "interrupted") {
        ++count;
        ++errors;
        std::string why = verdict == "running"       ? "it had not ended when this report was written"
                          : verdict == "interrupted" ? "it was interrupted"
                                                     : "not every case ran";
        body += "    <testcase classname=\"kest-rehearse\" name=\"the rehearsal\" time=\"0.000\">\n"
                "      <error type=\"not-finished\" message=\"the rehearsal did not finish: " + why + "; " +
                std::to_string(run) + " of " + std::to_string(planned) + " cases ran\"/>\n    </testcase>\n";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", json_object_get_double(member(root, "seconds")));
    // JUnit's timestamp is ISO 8601 without a zone; the rehearsal's is UTC.
    std::string timestamp = text_of(root, "started");
    if (!timestamp.empty() && timestamp.back() == 'Z') {
        timestamp.pop_back();
    }
    std::string counts = "tests=\"" + std::to_string(count) + "\" failures=\"" + std::to_string(failures) +
                         "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
                         "\" time=\"" + seconds + "\"";
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites " + counts +
                       ">\n  <testsuite name=\"kest-rehearse " + xml(text_of(root, "patch")) + "\" " + counts +
                       " timestamp=\"" + xml(timestamp) + "\">\n" + body;
    if (verdict == "interrupted" || verdict == "running") {
        text += "    <system-err>" + std::string(verdict == "running" ? "incomplete" : "interrupted") + ": " +
                std::to_string(run) + " of " + std::to_string(planned) + " cases ran</system-err>\n";
    }
    text += "  </testsuite>\n</testsuites>\n";
    return write_atomic(path, text, error);
}

}  // namespace rehearse
