// The rehearsal's page (see page.hpp): a header written here, the data the
// script draws from, taken from the report, and the styles and the script
// beside this file, embedded at build time.
#include "report/page/page.hpp"

#include <json-c/json.h>

#include <map>
#include <string>
#include <tuple>

#include "report/page/page_assets.hpp"
#include "report/internal.hpp"

namespace rehearse {

namespace {

// `s` for HTML text and attribute values.
std::string html(const std::string& raw)
{
    std::string out;
    for (char c : clean_text(raw)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

json_object* str(const std::string& s)
{
    return json_object_new_string(clean_text(s).c_str());
}

// Where a case cut or failed, as the timeline names its steps: flash or
// not, the operation, the path or device, the how-manieth of its kind.
using Step = std::tuple<bool, std::string, std::string, long>;

Step step_of(json_object* point)
{
    bool flash = json_object_get_boolean(member(point, "flash")) != 0;
    std::string where = text_of(point, flash ? "device" : "path");
    return {flash, text_of(point, "operation"), where, static_cast<long>(json_object_get_int64(member(point, "index")))};
}

json_object* strings(json_object* array)
{
    json_object* out = json_object_new_array();
    for (size_t i = 0; array != nullptr && i < json_object_array_length(array); ++i) {
        json_object_array_add(out, str(json_object_get_string(json_object_array_get_idx(array, i))));
    }
    return out;
}

// The data the script draws: the clean run's steps, the flash lanes and
// windows, and each case in short.
json_object* page_data(json_object* report, std::map<std::string, size_t>& counts)
{
    json_object* data = json_object_new_object();
    json_object* clean = member(report, "clean");
    json_object* timeline = member(clean, "timeline");
    json_object* events = json_object_new_array();
    json_object* lanes = json_object_new_array();
    std::map<Step, int> at;
    std::map<std::string, bool> laned;
    for (size_t i = 0; timeline != nullptr && i < json_object_array_length(timeline); ++i) {
        json_object* e = json_object_array_get_idx(timeline, i);
        Step s = step_of(member(e, "point"));
        at.emplace(s, static_cast<int>(i));
        std::string partition = text_of(e, "partition");
        json_object* out = json_object_new_object();
        json_object_object_add(out, "k", json_object_new_string(std::get<0>(s) ? "f" : "c"));
        json_object_object_add(out, "op", str(std::get<1>(s)));
        json_object_object_add(out, "w", str(std::get<2>(s)));
        json_object_object_add(out, "p", str(partition));
        json_object_object_add(out, "r", str(text_of(e, "record")));
        json_object_array_add(events, out);
        if (std::get<0>(s) && !partition.empty() && !laned[partition]) {
            laned[partition] = true;
        }
    }
    // The lanes in the flash's order, as the clean case lists its partitions.
    json_object* cases = member(report, "cases");
    for (size_t i = 0; cases != nullptr && i < json_object_array_length(cases); ++i) {
        json_object* parts = member(json_object_array_get_idx(cases, i), "partitions");
        if (parts == nullptr || json_object_array_length(parts) == 0) {
            continue;
        }
        for (size_t k = 0; k < json_object_array_length(parts); ++k) {
            json_object_array_add(lanes, str(text_of(json_object_array_get_idx(parts, k), "name")));
        }
        break;
    }
    json_object* windows = json_object_new_array();
    json_object* spans = member(clean, "windows");
    for (size_t i = 0; spans != nullptr && i < json_object_array_length(spans); ++i) {
        json_object* w = json_object_array_get_idx(spans, i);
        json_object* out = json_object_new_object();
        json_object_object_add(out, "p", str(text_of(w, "partition")));
        json_object_object_add(out, "from", json_object_new_int64(json_object_get_int64(member(w, "from"))));
        json_object_object_add(out, "to", json_object_new_int64(json_object_get_int64(member(w, "to"))));
        json_object_array_add(windows, out);
    }
    json_object* shown = json_object_new_array();
    for (size_t i = 0; cases != nullptr && i < json_object_array_length(cases); ++i) {
        json_object* c = json_object_array_get_idx(cases, i);
        json_object* out = json_object_new_object();
        json_object* point = member(c, "point");
        int place = -1;
        if (point != nullptr) {
            auto found = at.find(step_of(point));
            place = found != at.end() ? found->second : -1;
        }
        std::string outcome = text_of(c, "outcome");
        ++counts[outcome];
        json_object_object_add(out, "i", json_object_new_int64(json_object_get_int64(member(c, "index"))));
        json_object_object_add(out, "n", str(text_of(c, "label")));
        json_object_object_add(out, "k", str(text_of(c, "kind")));
        json_object_object_add(out, "rr", str(text_of(c, "rerun")));
        json_object_object_add(out, "o", str(outcome));
        json_object_object_add(out, "ok", json_object_new_boolean(json_object_get_boolean(member(c, "passed"))));
        json_object_object_add(out, "at", json_object_new_int(place));
        json_object_object_add(out, "why", str(text_of(c, "reason")));
        json_object* exit = member(c, "exit");
        json_object_object_add(out, "x", exit != nullptr ? json_object_new_int(json_object_get_int(exit)) : nullptr);
        json_object_object_add(out, "last", str(text_of(c, "last_record")));
        json_object_object_add(out, "msg", str(text_of(c, "message")));
        json_object* seconds = member(c, "seconds");
        json_object_object_add(out, "s",
                               seconds != nullptr ? json_object_new_double(json_object_get_double(seconds)) : nullptr);
        json_object* parts = json_object_new_array();
        json_object* states = member(c, "partitions");
        for (size_t k = 0; states != nullptr && k < json_object_array_length(states); ++k) {
            json_object* p = json_object_array_get_idx(states, k);
            json_object* pair = json_object_new_array();
            json_object_array_add(pair, str(text_of(p, "name")));
            json_object_array_add(pair, str(text_of(p, "state")));
            json_object_array_add(parts, pair);
        }
        json_object_object_add(out, "parts", parts);
        json_object_object_add(out, "staged", strings(member(c, "staged")));
        json_object_object_add(out, "emmc", strings(member(c, "emmc")));
        json_object_object_add(out, "log", strings(member(c, "log_tail")));
        json_object_array_add(shown, out);
    }
    json_object_object_add(data, "events", events);
    json_object_object_add(data, "lanes", lanes);
    json_object_object_add(data, "windows", windows);
    json_object_object_add(data, "cases", shown);
    return data;
}

std::string fact(const std::string& name, const std::string& value)
{
    return value.empty() ? std::string() : "<dt>" + html(name) + "</dt><dd>" + html(value) + "</dd>\n";
}

std::string options_text(json_object* options)
{
    std::string out;
    json_object_object_foreach(options, key, value)
    {
        if (value == nullptr || (json_object_is_type(value, json_type_boolean) && !json_object_get_boolean(value))) {
            continue;
        }
        // Appended piece by piece: GCC 12 at -O3 takes the joined
        // temporaries for an overlapping copy.
        out += out.empty() ? "" : ", ";
        out += key;
        if (!json_object_is_type(value, json_type_boolean)) {
            out += '=';
            out += json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        }
    }
    return out;
}

const char* const kOutcomes[][2] = {
    {"completed", "completed"},      {"completed-exit", "completed with an allowed exit"},
    {"refused", "refused"},          {"restored", "restored"},
    {"not-reached", "not reached"},  {"failed", "FAILED"},
    {"skipped", "not run"},
};

}  // namespace

std::string page_html(json_object* report)
{
    std::map<std::string, size_t> counts;
    json_object* data = page_data(report, counts);
    // Nothing in the data can end its script element early or open an HTML
    // comment there: "<" only ever stands inside a string, where \u003c
    // says the same.
    std::string json;
    for (const char* p = json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN); *p != '\0'; ++p) {
        json += *p == '<' ? std::string("\\u003c") : std::string(1, *p);
    }
    json_object_put(data);

    std::string verdict = text_of(report, "verdict");
    std::string version = text_of(report, "patch_version");
    std::string title = "kest-rehearse: " + verdict + (version.empty() ? "" : " — patch " + version) + " on " +
                        text_of(report, "model");
    std::string counted;
    for (const auto& [id, name] : kOutcomes) {
        counted += "<li><span class=\"o-" + std::string(id) + "\">" + html(name) + "</span> " +
                   std::to_string(counts[id]) + "</li>";
    }
    json_object* clean = member(report, "clean");
    std::string windowShare = text_of(clean, "window_share");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", json_object_get_double(member(report, "seconds")));

    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           // Nothing of the page may leave the file: no request to any address.
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "script-src 'unsafe-inline'; img-src data:\">\n"
           "<title>" +
           html(title) + "</title>\n<style>\n" + kPageCss + "</style></head>\n<body>\n<header>\n<h1>Rehearsal of " +
           html(version.empty() ? text_of(report, "patch") : "patch " + version) + " <span class=\"verdict " +
           html(verdict) + "\">" + html(verdict) + "</span></h1>\n<dl class=\"facts\">\n";
    out += fact("patch", text_of(report, "patch"));
    out += fact("appliance", text_of(report, "model") + " (" + text_of(report, "medium") + "), " +
                                 text_of(report, "appliance"));
    out += fact("updater", text_of(report, "updater") + " (" + text_of(report, "architecture") +
                               (json_object_get_boolean(member(report, "emulated")) ? ", emulated" : "") + ")");
    out += fact("updater SHA-256", text_of(report, "updater_sha256"));
    std::string tool = text_of(report, "tool_version");
    out += fact("rehearsed by", tool.empty() ? "" : "kest-rehearse " + tool + " (" + text_of(report, "tool_commit") + ")");
    out += fact("began", text_of(report, "started"));
    out += fact("took", seconds);
    out += fact("options", options_text(member(report, "options")));
    out += fact("boot medium's window", windowShare);
    std::string notes;
    json_object* noted = member(report, "notes");
    for (size_t i = 0; noted != nullptr && i < json_object_array_length(noted); ++i) {
        notes += (notes.empty() ? "" : "; ") + std::string(json_object_get_string(json_object_array_get_idx(noted, i)));
    }
    out += fact("notes", notes);
    if (!json_object_get_boolean(member(report, "complete"))) {
        out += fact("complete", "no: the rehearsal had not ended when this report was written");
    }
    out += "</dl>\n<ul class=\"counts\" aria-label=\"cases by outcome\">" + counted + "</ul>\n</header>\n<main>\n";
    out += "<noscript><p>The timeline and the cases are drawn by the page's script; the JSON report holds the same "
           "data.</p></noscript>\n"
           "<h2 id=\"timeline-title\">The clean run, and where each case cut or failed it</h2>\n"
           "<div class=\"legend\" aria-hidden=\"true\"></div>\n"
           "<div class=\"scroll\" id=\"timeline\" aria-labelledby=\"timeline-title\"></div>\n"
           "<div class=\"controls\"><label><input type=\"checkbox\" id=\"only-failed\"> Show only the cases that did "
           "not pass</label></div>\n"
           "<section id=\"case\" tabindex=\"-1\" aria-live=\"polite\" aria-label=\"The case opened\"></section>\n"
           "<h2>Every case</h2>\n<div id=\"list\"></div>\n</main>\n"
           "<script type=\"application/json\" id=\"kest-data\">";
    out += json;
    out += "</script>\n<script>\n";
    out += kPageJs;
    out += "</script>\n</body></html>\n";
    return out;
}

bool write_page(json_object* report, const std::string& path, std::string& error)
{
    return detail::write_atomic(path, page_html(report), error);
}

}  // namespace rehearse
