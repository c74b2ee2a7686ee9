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

// Each member a value crosses the wire with, under its name: one list for
// both ways, so that neither forgets one.
template <typename Snapshot, typename Visit>
void snapshot_fields(Snapshot& s, Visit& v)
{
    v("partitionNames", s.partitionNames);
    v("partitions", s.partitions);
    v.bytes("fisDirectory", s.fisDirectory);
    v("geometry", s.geometry);
    v("outside", s.outside);
    v("emmc", s.emmc);
    v("patch", s.patch);
    v("volume", s.volume);
    v("bootBackup", s.bootBackup);
    v("hasBootBackup", s.hasBootBackup);
    v("recover", s.recover);
    v("system", s.system);
    v("volumes", s.volumes);
    v("root", s.root);
}

template <typename Outcome, typename Visit>
void outcome_fields(Outcome& o, Visit& v)
{
    v("verdict", o.verdict);
    v("allowed", o.allowed);
    v("status", o.status);
    v("progress", o.progress);
    v("message", o.message);
    v("failure", o.failure);
    v("reason", o.reason);
    v("detail", o.detail);
    v("partitions", o.partitions);
    v("staged", o.staged);
    v("emmc", o.emmc);
    v("cutLog", o.cutLog);
    v("flashCalls", o.flashCalls);
}

template <typename Reference, typename Visit>
void reference_fields(Reference& r, Visit& v)
{
    v("before", r.before);
    v("after", r.after);
    v("clean", r.clean);
    v("cutLog", r.cutLog);
    v("flashCalls", r.flashCalls);
    v("updateLog", r.updateLog);
    v("progress", r.progress);
    v("steps", r.steps);
}

// Onto the wire: each member into the object `j`.
struct Put {
    json_object* j;
    void add(const char* key, json_object* v) { json_object_object_add(j, key, v); }
    void operator()(const char* key, const std::string& v) { add(key, text_json(v)); }
    void operator()(const char* key, const std::vector<std::string>& v) { add(key, list_json(v)); }
    void operator()(const char* key, const std::map<std::string, std::string>& v) { add(key, map_json(v)); }
    void operator()(const char* key, bool v) { add(key, json_object_new_boolean(v)); }
    void operator()(const char* key, int v) { add(key, json_object_new_int(v)); }
    void operator()(const char* key, sw::Verdict v) { add(key, json_object_new_int(static_cast<int>(v))); }
    void operator()(const char* key, const std::vector<sw::PartitionState>& v) { add(key, partitions_json(v)); }
    void operator()(const char* key, const sw::Snapshot& v)
    {
        add(key, object(v, snapshot_fields<const sw::Snapshot, Put>));
    }
    void operator()(const char* key, const sw::Outcome& v)
    {
        add(key, object(v, outcome_fields<const sw::Outcome, Put>));
    }
    void bytes(const char* key, const std::string& v) { add(key, text_json(hex(v))); }

    template <typename T>
    static json_object* object(const T& value, void (*fields)(const T&, Put&))
    {
        Put nested{json_object_new_object()};
        fields(value, nested);
        return nested.j;
    }
};

// Off the wire: each member from the object `j` (a missing one empty).
struct Get {
    json_object* j;
    void operator()(const char* key, std::string& v) { v = text_of(j, key); }
    void operator()(const char* key, std::vector<std::string>& v) { v = list_of(j, key); }
    void operator()(const char* key, std::map<std::string, std::string>& v) { v = map_of(j, key); }
    void operator()(const char* key, bool& v) { v = json_object_get_boolean(member(j, key)) != 0; }
    void operator()(const char* key, int& v) { v = json_object_get_int(member(j, key)); }
    void operator()(const char* key, sw::Verdict& v)
    {
        v = static_cast<sw::Verdict>(json_object_get_int(member(j, key)));
    }
    void operator()(const char* key, std::vector<sw::PartitionState>& v) { v = partitions_from(member(j, key)); }
    void operator()(const char* key, sw::Snapshot& v)
    {
        Get nested{member(j, key)};
        snapshot_fields(v, nested);
    }
    void operator()(const char* key, sw::Outcome& v)
    {
        Get nested{member(j, key)};
        outcome_fields(v, nested);
    }
    void bytes(const char* key, std::string& v) { v = unhex(text_of(j, key)); }
};

std::string to_text(json_object* j)
{
    std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    return text;
}

}  // namespace

std::string reference_text(const sw::Reference& ref)
{
    Put put{json_object_new_object()};
    reference_fields(ref, put);
    return to_text(put.j);
}

std::string outcome_text(const sw::Outcome& o)
{
    Put put{json_object_new_object()};
    outcome_fields(o, put);
    return to_text(put.j);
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
        Get get{j};
        outcome_fields(o, get);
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
    Get get{j};
    reference_fields(ref, get);
    json_object_put(j);
    return true;
}

}  // namespace rehearse
