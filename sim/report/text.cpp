// The text the reports carry: what the updater wrote made clean, times in
// words, a log's last lines, a message's sentence.
#include "report/internal.hpp"

#include <ctime>
#include <cstdio>

#include "base/text.hpp"

namespace rehearse {

namespace detail {

std::string one_line(std::string s)
{
    for (char& c : s) {
        if (c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

std::string message_text(const std::string& messageFile)
{
    // "extramsg=\"...\"": the sentence the front end shows.
    size_t q = messageFile.find('"');
    size_t e = messageFile.rfind('"');
    return q != std::string::npos && e > q ? messageFile.substr(q + 1, e - q - 1) : one_line(messageFile);
}

}  // namespace detail

std::string clean_text(std::string_view s)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
        unsigned char b = byte(at);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        bool ok = n != 0 && at + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (byte(at + k) & 0xC0) == 0x80;
            c = (c << 6) | (byte(at + k) & 0x3F);
        }
        // The shortest form only, no surrogates, nothing past U+10FFFF, and
        // no control character (C0 but tab and newline, DEL, C1) nor the two
        // non-characters XML refuses.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && c >= kLeast[n] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF &&
             (c >= 0x20 || c == '\t' || c == '\n') && (c < 0x7F || c > 0x9F);
        if (ok) {
            out.append(s.substr(at, n));
            at += n;
        } else {
            out += kReplacement;
            ++at;
        }
    }
    return out;
}

std::string clock_text(double seconds)
{
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string utc_text(std::chrono::system_clock::time_point t)
{
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm {};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::vector<std::string> log_tail(const std::string& log, size_t lines)
{
    std::vector<std::string> all = kestsim::lines_of(log);
    if (all.size() > lines) {
        all.erase(all.begin(), all.end() - static_cast<long>(lines));
    }
    return all;
}

}  // namespace rehearse
