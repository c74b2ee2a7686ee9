#include "contain/capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace sandbox {

void drain(int fd, std::string& into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        if (into.size() < kKeptOutput) {
            into.append(buf, std::min(static_cast<size_t>(n), kKeptOutput - into.size()));
            if (into.size() == kKeptOutput) {
                into += kNotKept;
            }
        }
    }
}

LogLine parse_syslog(std::string_view raw)
{
    LogLine line;
    if (!raw.empty() && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string_view::npos) {
            line.priority = std::atoi(std::string(raw.substr(1, close - 1)).c_str()) & 7;
            raw.remove_prefix(close + 1);
        }
    }
    if (raw.size() > 16) {
        raw.remove_prefix(16);  // "Mmm dd hh:mm:ss "
    }
    size_t tag = raw.find(": ");
    if (tag != std::string_view::npos) {
        raw.remove_prefix(tag + 2);
    }
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) {
        raw.remove_suffix(1);
    }
    line.text = std::string(raw);
    return line;
}

}  // namespace sandbox
