// What the sandbox keeps of a contained program's output and system log: a
// program that floods them costs itself nothing and would cost this machine
// its memory, so each is read on past a bound (the program must not block)
// and kept no further.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sandbox {

inline constexpr size_t kKeptOutput = size_t{16} << 20;
inline constexpr size_t kKeptLogLines = 200000;  // and 16 MiB of their text
inline constexpr std::string_view kNotKept = "\n[the rest was not kept: more than 16 MiB]\n";

struct LogLine {
    int priority = 0;
    std::string text;  // the message after the program tag
};

// What `fd` has to read now, appended to `into` up to kKeptOutput.
void drain(int fd, std::string& into);

// "<11>Dec 13 08:46:25 updater: text" -> {3, "text"}
LogLine parse_syslog(std::string_view raw);

}  // namespace sandbox
