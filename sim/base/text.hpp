// Small text helpers every room of the simulation uses: the fields of a
// line, the lines of a text, a list in words.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kestsim {

// The fields of `line` between each `sep` (empty ones kept).
inline std::vector<std::string> split(std::string_view line, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = line.find(sep, at);
        out.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) {
            return out;
        }
        at = end + 1;
    }
}

// The non-empty lines of a text (a log, a list).
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// "a, b, c and d", the first `max` of `items` and how many more.
inline std::string join_list(const std::vector<std::string>& items, size_t max = 4)
{
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) {
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    if (items.size() > max) {
        out += " and " + std::to_string(items.size() - max) + " more";
    }
    return out;
}

}  // namespace kestsim

#pragma GCC visibility pop
