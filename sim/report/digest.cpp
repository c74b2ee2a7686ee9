// The digest a report carries of itself. Its text is the one Python's
// json.dumps(report, sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) writes, so that a CI can check a report with
// nothing but its own interpreter, and so that a tool that only reformats
// a report (other blanks, other member order, 1e-05 for 0.00001) keeps
// its digest.
#include "report/internal.hpp"

#include <json-c/json.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace rehearse {

namespace {

// A number as Python's repr writes a float: the shortest digits that read
// back as the same double, fixed notation from 1e-4 up to below 1e16 and
// always with a fraction there, else an exponent of at least two digits.
std::string python_float(double d)
{
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d < 0 ? "-Infinity" : "Infinity";
    }
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    std::string sci(buf, end);  // "-1.25e+00"
    std::string out = sci[0] == '-' ? "-" : "";
    size_t e = sci.find('e');
    std::string digits;
    for (size_t i = out.size(); i < e; ++i) {
        if (sci[i] != '.') {
            digits += sci[i];
        }
    }
    int exponent = std::atoi(sci.c_str() + e + 1);
    if (exponent < -4 || exponent >= 16) {
        std::string mantissa = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
        std::string power = std::to_string(std::abs(exponent));
        return out + mantissa + (exponent < 0 ? "e-" : "e+") + (power.size() < 2 ? "0" : "") + power;
    }
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    }
    if (static_cast<size_t>(point) >= digits.size()) {
        return out + digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

// json-c writes strings and whole numbers as Python does (the same escapes,
// UTF-8 as it is); objects and fractions it writes its own way.
void canonical(json_object* j, std::string& out, const char* leaveOut)
{
    switch (json_object_get_type(j)) {
    case json_type_double:
        out += python_float(json_object_get_double(j));
        return;
    case json_type_array:
        out += '[';
        for (size_t i = 0; i < json_object_array_length(j); ++i) {
            out += i == 0 ? "" : ",";
            canonical(json_object_array_get_idx(j, i), out, nullptr);
        }
        out += ']';
        return;
    case json_type_object: {
        std::vector<std::pair<std::string, json_object*>> members;
        json_object_object_foreach(j, key, value)
        {
            if (leaveOut == nullptr || std::string_view(key) != leaveOut) {
                members.emplace_back(key, value);
            }
        }
        // Python sorts by code point, which UTF-8's bytes compared keep.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            json_object* name = json_object_new_string_len(members[i].first.data(),
                                                           static_cast<int>(members[i].first.size()));
            out += i == 0 ? "" : ",";
            canonical(name, out, nullptr);
            json_object_put(name);
            out += ':';
            canonical(members[i].second, out, nullptr);
        }
        out += '}';
        return;
    }
    default:
        out += json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    }
}

}  // namespace

std::string detail::canonical_json(json_object* j, const char* leaveOut)
{
    std::string text;
    canonical(j, text, leaveOut);
    return text;
}

std::string report_digest(json_object* report)
{
    std::string text = detail::canonical_json(report, "report_sha256");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    return sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
}

void detail::seal(json_object* report)
{
    put(report, "report_sha256", json_object_new_string(report_digest(report).c_str()));
}

}  // namespace rehearse
