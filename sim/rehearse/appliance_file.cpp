#include "rehearse/appliance_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rehearse {

namespace {

// The words of a line: blanks separate them, double quotes keep a word with
// blanks whole ("RedBoot Config"), "#" outside quotes ends the line.
bool words_of(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // A carriage return counts as a blank, so a description with CRLF line ends reads the same
        // as one with plain newlines.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) {
                error = "a quote is not closed";
                return false;
            }
            // The quotes themselves are dropped, and "" gives an empty word, which is why
            // parse_line still has to test names for being empty.
            words.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            // An unquoted word also ends at "#", without a blank before it: erase-size 64K#note
            // gives the words erase-size and 64K. A quote in the middle of such a word is an
            // ordinary character.
            size_t end = line.find_first_of(" \t\r#", i);
            words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end;
        }
    }
    return true;
}

// A size: decimal or 0x hexadecimal, with an optional K, M or G (binary).
bool size_of(const std::string& text, unsigned long long& value)
{
    if (text.empty() || text[0] == '-') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || errno != 0) {
        return false;
    }
    unsigned shift = 0;
    std::string unit(end);
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (!unit.empty()) {
        return false;
    }
    if (shift != 0 && v > (~0ULL >> shift)) {
        return false;
    }
    value = v << shift;
    return true;
}

// "key=value" settings after the first words of a line.
using Settings = std::map<std::string, std::string>;

bool settings_of(const std::vector<std::string>& words, size_t from, Settings& out, std::string& error)
{
    for (size_t i = from; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "\"" + words[i] + "\" is not key=value";
            return false;
        }
        out[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

class Line {
public:
    Line(const std::string& file, int number, std::string& error) : file_(file), number_(number), error_(error) {}

    // The result is false in every case, so a caller can report and give up in one statement:
    // return line.fail(...).
    bool fail(const std::string& what)
    {
        error_ = file_ + ":" + std::to_string(number_) + ": " + what;
        return false;
    }

    // A size setting, within [min, max].
    bool size(Settings& s, const std::string& key, unsigned long long& out, bool required,
              unsigned long long max = ~0ULL)
    {
        auto it = s.find(key);
        if (it == s.end()) {
            return required ? fail("\"" + key + "=\" is missing") : true;
        }
        if (!size_of(it->second, out) || out > max) {
            return fail("\"" + key + "=" + it->second + "\" is not a size (a number, 0x..., with K, M or G)");
        }
        s.erase(it);
        return true;
    }

    bool yes_no(const std::string& text, bool& out)
    {
        if (text != "yes" && text != "no") {
            return fail("\"" + text + "\" is neither yes nor no");
        }
        out = text == "yes";
        return true;
    }

    bool done(const Settings& s)
    {
        return s.empty() ? true : fail("unknown setting \"" + s.begin()->first + "\"");
    }

private:
    const std::string& file_;
    int number_;
    std::string& error_;
};

// The largest 32-bit value, one less than 4 GiB. Numbers limited by it can be cast to uint32_t
// without loss.
constexpr unsigned long long k4G = 0xFFFFFFFFULL;

bool parse_line(const std::vector<std::string>& w, ApplianceSpec& spec, Line& line, int number)
{
    const std::string& key = w[0];
    Settings s;
    std::string why;
    auto settings = [&](size_t from) { return settings_of(w, from, s, why) || line.fail(why); };
    if (key == "model" && w.size() == 2) {
        spec.unique = w[1];
        return true;
    }
    if (key == "version" && w.size() >= 2) {
        if (!settings(1)) {
            return false;
        }
        for (const auto& [k, v] : s) {
            spec.version[k] = v;
        }
        return true;
    }
    if (key == "medium" && w.size() >= 2) {
        if (w[1] == "mtd" && w.size() == 2) {
            spec.emmc = false;
            return true;
        }
        if (w[1] != "emmc") {
            return line.fail("the medium is \"mtd\" or \"emmc\", not \"" + w[1] + "\"");
        }
        unsigned long long size = spec.emmcSize;
        if (!settings(2) || !line.size(s, "size", size, false) || !line.done(s)) {
            return false;
        }
        spec.emmc = true;
        spec.emmcSize = size;
        return true;
    }
    if (key == "boot-file" && w.size() >= 3) {
        unsigned long long size = 0;
        unsigned long long seed = spec.bootFiles.size() + 21;
        if (!settings(2) || !line.size(s, "size", size, true) || !line.size(s, "seed", seed, false, k4G) ||
            !line.done(s)) {
            return false;
        }
        spec.bootFiles.push_back({w[1], size, static_cast<uint32_t>(seed)});
        return true;
    }
    if (key == "erase-size" && w.size() == 2) {
        unsigned long long size = 0;
        if (!size_of(w[1], size) || size == 0 || size > k4G) {
            return line.fail("\"" + w[1] + "\" is not an erase size");
        }
        spec.eraseSize = static_cast<uint32_t>(size);
        return true;
    }
    if (key == "locked" && w.size() == 2) {
        return line.yes_no(w[1], spec.locked);
    }
    if (key == "partition" && w.size() >= 3) {
        if (w[1].empty() || w[1].size() > 15) {
            return line.fail("a partition name has 1 to 15 characters: \"" + w[1] + "\"");
        }
        PartitionSpec p;
        p.name = w[1];
        p.line = number;
        unsigned long long base = 0;
        unsigned long long size = 0;
        unsigned long long length = 0;
        unsigned long long seed = spec.partitions.size() + 1;
        if (!settings(2) || !line.size(s, "base", base, true, k4G) || !line.size(s, "size", size, true, k4G) ||
            !line.size(s, "length", length, false, k4G) || !line.size(s, "seed", seed, false, k4G) ||
            !line.done(s)) {
            return false;
        }
        if (size == 0 || base + size > k4G + 1) {
            return line.fail("partition \"" + p.name + "\" does not fit a 32-bit flash");
        }
        if (length > size) {
            return line.fail("partition \"" + p.name + "\" holds more data (length) than its size");
        }
        for (const PartitionSpec& o : spec.partitions) {
            if (o.name == p.name) {
                return line.fail("partition \"" + p.name + "\" is described twice");
            }
            if (base < uint64_t{o.base} + o.size && o.base < base + size) {
                return line.fail("partitions \"" + o.name + "\" (line " + std::to_string(o.line) + ") and \"" +
                                 p.name + "\" overlap");
            }
        }
        p.base = static_cast<uint32_t>(base);
        p.size = static_cast<uint32_t>(size);
        p.length = static_cast<uint32_t>(length);
        p.seed = static_cast<uint32_t>(seed);
        spec.partitions.push_back(p);
        return true;
    }
    if (key == "system" && w.size() >= 2) {
        unsigned long long size = spec.systemSize;
        if (!settings(1) || !line.size(s, "size", size, false)) {
            return false;
        }
        if (auto it = s.find("raid"); it != s.end()) {
            if (!line.yes_no(it->second, spec.raid)) {
                return false;
            }
            s.erase(it);
        }
        spec.systemSize = size;
        return line.done(s);
    }
    if (key == "volume" && w.size() >= 3) {
        if (w[1].rfind("/volume", 0) != 0 || w[1].find('/', 1) != std::string::npos) {
            return line.fail("a volume is /volumeN, not \"" + w[1] + "\"");
        }
        VolumeSpec v;
        v.path = w[1];
        unsigned long long size = 0;
        unsigned long long free = 0;
        if (!settings(2) || !line.size(s, "size", size, true)) {
            return false;
        }
        if (s.count("free") != 0) {
            if (!line.size(s, "free", free, true)) {
                return false;
            }
            if (free > size) {
                return line.fail("volume " + v.path + " has more free space than its size");
            }
            v.free = free;
        }
        v.size = size;
        for (const VolumeSpec& o : spec.volumes) {
            if (o.path == v.path) {
                return line.fail("volume " + v.path + " is described twice");
            }
        }
        spec.volumes.push_back(v);
        return line.done(s);
    }
    if (key == "cluster" && w.size() == 2) {
        if (w[1] != "none" && w[1] != "active" && w[1] != "passive") {
            return line.fail("the cluster role is none, active or passive, not \"" + w[1] + "\"");
        }
        spec.cluster = w[1];
        return true;
    }
    return line.fail("cannot read \"" + key + "\" here (see sim/rehearse/appliances/mtd.appliance)");
}

}  // namespace

bool read_appliance(const std::string& path, ApplianceSpec& spec, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    spec = ApplianceSpec{};
    spec.file = path;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        std::vector<std::string> words;
        std::string why;
        Line line(path, number, error);
        if (!words_of(text, words, why)) {
            return line.fail(why);
        }
        if (!words.empty() && !parse_line(words, spec, line, number)) {
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (spec.partitions.empty()) {
        error = path + ": no flash partition is described";
        return false;
    }
    if (spec.volumes.empty()) {
        spec.volumes.push_back({"/volume1", size_t{64} << 20, std::nullopt});
    }
    if (spec.volumes.front().path != "/volume1") {
        error = path + ": the first volume is the upgrade volume, /volume1";
        return false;
    }
    if (spec.emmc && spec.bootFiles.empty()) {
        spec.bootFiles = {{"zImage", 300 * 1024, 21}, {"rd.gz", 400 * 1024, 22}, {"vendor", 1024, 23}};
    }
    return true;
}

}  // namespace rehearse
