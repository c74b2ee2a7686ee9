#include "gate/wire.hpp"

#include <json-c/json.h>

#include <map>
#include <vector>

#include "report/report.hpp"

namespace rehearse {

namespace {

json_object* map_json(const std::map<std::string, std::string>& m)
{
    json_object* j = json_object_new_object();
    for (const auto& [k, v] : m) {
        json_object_object_add(j, k.c_str(), json_object_new_string(v.c_str()));
    }
    return j;
}

json_object* list_json(const std::vector<std::string>& items)
{
    json_object* a = json_object_new_array();
    for (const std::string& s : items) {
        json_object_array_add(a, json_object_new_string_len(s.data(), static_cast<int>(s.size())));
    }
    return a;
}

json_object* text_json(const std::string& s)
{
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

std::vector<std::string> list_of(json_object* j, const char* key)
{
    std::vector<std::string> out;
    json_object* a = member(j, key);
    for (size_t i = 0; a != nullptr && i < json_object_array_length(a); ++i) {
        json_object* v = json_object_array_get_idx(a, i);
        out.emplace_back(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    }
    return out;
}

std::map<std::string, std::string> map_of(json_object* j, const char* key)
{
    std::map<std::string, std::string> out;
    json_object* o = member(j, key);
    if (o != nullptr) {
        json_object_object_foreach(o, k, v) { out[k] = json_object_get_string(v); }
    }
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

json_object* snapshot_json(const sw::Snapshot& s)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "partitionNames", list_json(s.partitionNames));
    json_object_object_add(j, "partitions", list_json(s.partitions));
    json_object_object_add(j, "fisDirectory", text_json(hex(s.fisDirectory)));
    json_object_object_add(j, "geometry", text_json(s.geometry));
    json_object_object_add(j, "outside", text_json(s.outside));
    json_object_object_add(j, "emmc", map_json(s.emmc));
    json_object_object_add(j, "patch", map_json(s.patch));
    json_object_object_add(j, "volume", map_json(s.volume));
    json_object_object_add(j, "bootBackup", map_json(s.bootBackup));
    json_object_object_add(j, "hasBootBackup", json_object_new_boolean(s.hasBootBackup));
    json_object_object_add(j, "recover", map_json(s.recover));
    json_object_object_add(j, "system", map_json(s.system));
    json_object_object_add(j, "volumes", map_json(s.volumes));
    json_object_object_add(j, "etc", map_json(s.etc));
    return j;
}

sw::Snapshot snapshot_from(json_object* j)
{
    sw::Snapshot s;
    s.partitionNames = list_of(j, "partitionNames");
    s.partitions = list_of(j, "partitions");
    s.fisDirectory = unhex(text_of(j, "fisDirectory"));
    s.geometry = text_of(j, "geometry");
    s.outside = text_of(j, "outside");
    s.emmc = map_of(j, "emmc");
    s.patch = map_of(j, "patch");
    s.volume = map_of(j, "volume");
    s.bootBackup = map_of(j, "bootBackup");
    s.hasBootBackup = json_object_get_boolean(member(j, "hasBootBackup")) != 0;
    s.recover = map_of(j, "recover");
    s.system = map_of(j, "system");
    s.volumes = map_of(j, "volumes");
    s.etc = map_of(j, "etc");
    return s;
}

json_object* outcome_json(const sw::Outcome& o)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "verdict", json_object_new_int(static_cast<int>(o.verdict)));
    json_object_object_add(j, "allowed", json_object_new_boolean(o.allowed));
    json_object_object_add(j, "status", json_object_new_int(o.status));
    json_object_object_add(j, "progress", text_json(o.progress));
    json_object_object_add(j, "message", text_json(o.message));
    json_object_object_add(j, "failure", text_json(o.failure));
    json_object_object_add(j, "reason", text_json(o.reason));
    json_object_object_add(j, "detail", text_json(o.detail));
    json_object_object_add(j, "partitions", partitions_json(o.partitions));
    json_object_object_add(j, "staged", list_json(o.staged));
    json_object_object_add(j, "emmc", list_json(o.emmc));
    return j;
}

sw::Outcome outcome_from(json_object* j)
{
    sw::Outcome o;
    o.verdict = static_cast<sw::Verdict>(json_object_get_int(member(j, "verdict")));
    o.allowed = json_object_get_boolean(member(j, "allowed")) != 0;
    o.status = json_object_get_int(member(j, "status"));
    o.progress = text_of(j, "progress");
    o.message = text_of(j, "message");
    o.failure = text_of(j, "failure");
    o.reason = text_of(j, "reason");
    o.detail = text_of(j, "detail");
    o.partitions = partitions_from(member(j, "partitions"));
    o.staged = list_of(j, "staged");
    o.emmc = list_of(j, "emmc");
    return o;
}

std::string to_text(json_object* j)
{
    std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    return text;
}

}  // namespace

std::string reference_text(const sw::Reference& ref)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "before", snapshot_json(ref.before));
    json_object_object_add(j, "after", snapshot_json(ref.after));
    json_object_object_add(j, "clean", outcome_json(ref.clean));
    json_object_object_add(j, "cutLog", text_json(ref.cutLog));
    json_object_object_add(j, "flashCalls", text_json(ref.flashCalls));
    json_object_object_add(j, "updateLog", text_json(ref.updateLog));
    json_object_object_add(j, "progress", list_json(ref.progress));
    json_object_object_add(j, "steps", list_json(ref.steps));
    return to_text(j);
}

std::string outcome_text(const sw::Outcome& o)
{
    return to_text(outcome_json(o));
}

std::string error_text(const std::string& error)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "error", text_json(error));
    return to_text(j);
}

sw::Outcome case_outcome(const std::string& text)
{
    sw::Outcome o;
    json_object* j = json_tokener_parse(text.c_str());
    if (j == nullptr) {
        o.failure = "appliance";
        o.reason = "the case's process ended without a result";
    } else if (json_object* e = member(j, "error"); e != nullptr) {
        o.failure = "appliance";
        o.reason = "the simulated appliance could not be built: " + text_of(j, "error");
    } else {
        o = outcome_from(j);
    }
    json_object_put(j);
    return o;
}

bool reference_from(const std::string& text, sw::Reference& ref, std::string& error)
{
    json_object* j = json_tokener_parse(text.c_str());
    if (j == nullptr) {
        error = "the clean run's process ended without a result";
        return false;
    }
    if (member(j, "error") != nullptr) {
        error = "the simulated appliance cannot be built: " + text_of(j, "error");
        json_object_put(j);
        return false;
    }
    ref.before = snapshot_from(member(j, "before"));
    ref.after = snapshot_from(member(j, "after"));
    ref.clean = outcome_from(member(j, "clean"));
    ref.cutLog = text_of(j, "cutLog");
    ref.flashCalls = text_of(j, "flashCalls");
    ref.updateLog = text_of(j, "updateLog");
    ref.progress = list_of(j, "progress");
    ref.steps = list_of(j, "steps");
    json_object_put(j);
    return true;
}

}  // namespace rehearse
