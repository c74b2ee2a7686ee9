#include "gate/description.hpp"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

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
            words.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = line.find_first_of(" \t\r#", i);
            words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end;
        }
    }
    return true;
}

// What each key takes, as the error of a line with the wrong number of
// words says it.
struct KeyForm {
    const char* key;
    size_t minWords;  // the key included
    size_t maxWords;
    bool once;        // a second line with the key is an error
    const char* form;
};

constexpr size_t kMany = 64;

constexpr KeyForm kForms[] = {
    {"model", 2, 2, true, "model <unique>"},
    {"version", 2, kMany, true, "version key=value ..."},
    {"medium", 2, 3, true, "medium mtd | medium emmc [size=S]"},
    {"boot-file", 3, 4, false, "boot-file NAME size=S [seed=N] | boot-file NAME from=FILE"},
    {"erase-size", 2, 2, true, "erase-size S"},
    {"locked", 2, 2, true, "locked yes|no"},
    {"partition", 3, 6, false, "partition NAME base=B size=S [length=L] [seed=N]"},
    {"system", 2, 3, true, "system [size=S] [raid=yes|no]"},
    {"volume", 3, 4, false, "volume /volumeN size=S [free=F]"},
    {"file", 3, 4, false, "file /volumeN/PATH size=S [seed=N]"},
    {"cluster", 2, 2, true, "cluster none|active|passive"},
    {"recover-patch", 2, 2, true, "recover-patch from=DIR"},
};

const KeyForm* form_of(const std::string& key)
{
    for (const KeyForm& f : kForms) {
        if (key == f.key) {
            return &f;
        }
    }
    return nullptr;
}

std::string words_text(size_t n)
{
    return n == 0 ? "nothing" : n == 1 ? "one word" : std::to_string(n) + " words";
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
        std::string key = words[i].substr(0, eq);
        if (out.count(key) != 0) {
            error = "\"" + key + "=\" is given twice";
            return false;
        }
        out[key] = words[i].substr(eq + 1);
    }
    return true;
}

std::string kib(unsigned long long bytes)
{
    return std::to_string(bytes >> 10) + " KiB";
}

class Line {
public:
    Line(const std::string& file, int number, std::string& error) : file_(file), number_(number), error_(error) {}

    bool fail(const std::string& what)
    {
        error_ = file_ + ":" + std::to_string(number_) + ": " + what;
        return false;
    }

    // A size setting, at most `max`.
    bool size(Settings& s, const std::string& key, unsigned long long& out, bool required,
              unsigned long long max = ~0ULL)
    {
        auto it = s.find(key);
        if (it == s.end()) {
            return required ? fail("\"" + key + "=\" is missing") : true;
        }
        if (!size_of(it->second, out)) {
            return fail("\"" + key + "=" + it->second +
                        "\" is not a size (a decimal number or 0x..., with an optional K, M or G)");
        }
        if (out > max) {
            char most[32];
            std::snprintf(most, sizeof most, "0x%llX", max);
            return fail("\"" + key + "=" + it->second + "\" is more than " + most + ": " + key +
                        " is a 32-bit number on the flash");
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
        return s.empty() ? true : fail("unknown setting \"" + s.begin()->first + "=\"");
    }

private:
    const std::string& file_;
    int number_;
    std::string& error_;
};

constexpr unsigned long long k4G = 0xFFFFFFFFULL;

bool parse_line(const std::vector<std::string>& w, ApplianceSpec& spec, Line& line, int number)
{
    const std::string& key = w[0];
    Settings s;
    std::string why;
    auto settings = [&](size_t from) { return settings_of(w, from, s, why) || line.fail(why); };
    if (key == "model") {
        spec.unique = w[1];
        return true;
    }
    if (key == "version") {
        if (!settings(1)) {
            return false;
        }
        for (const auto& [k, v] : s) {
            spec.version[k] = v;
        }
        return true;
    }
    if (key == "medium") {
        if (w[1] == "mtd" && w.size() == 2) {
            spec.emmc = false;
            return true;
        }
        if (w[1] != "emmc") {
            return line.fail("the medium is \"mtd\" or \"emmc [size=S]\", not \"" + w[1] + (w.size() > 2 ? " ..." : "") +
                             "\"");
        }
        unsigned long long size = spec.emmcSize;
        if (!settings(2) || !line.size(s, "size", size, false) || !line.done(s)) {
            return false;
        }
        spec.emmc = true;
        spec.emmcSize = size;
        return true;
    }
    if (key == "boot-file") {
        BootFileSpec f;
        f.name = w[1];
        if (w[1].empty() || w[1].find('/') != std::string::npos || w[1] == "." || w[1] == "..") {
            return line.fail("a boot file is a name in the boot partition's top directory, not \"" + w[1] + "\"");
        }
        if (!settings(2)) {
            return false;
        }
        if (auto from = s.find("from"); from != s.end()) {
            fs::path p = from->second;
            f.from = p.is_absolute() ? p.string() : (fs::path(spec.file).parent_path() / p).string();
            s.erase(from);
            std::error_code ec;
            if (!fs::is_regular_file(f.from, ec)) {
                return line.fail("boot file \"" + f.name + "\": " + f.from + " is not a file");
            }
            f.size = static_cast<size_t>(fs::file_size(f.from, ec));
            if (!line.done(s)) {
                return false;
            }
        } else {
            unsigned long long size = 0;
            unsigned long long seed = spec.bootFiles.size() + 21;
            if (!line.size(s, "size", size, true) || !line.size(s, "seed", seed, false, k4G) || !line.done(s)) {
                return false;
            }
            f.size = size;
            f.seed = static_cast<uint32_t>(seed);
        }
        for (const BootFileSpec& o : spec.bootFiles) {
            if (o.name == f.name) {
                return line.fail("boot file \"" + f.name + "\" is described twice");
            }
        }
        spec.bootFiles.push_back(f);
        spec.bootFilesGiven = true;
        return true;
    }
    if (key == "erase-size") {
        unsigned long long size = 0;
        if (!size_of(w[1], size) || size == 0 || size > k4G) {
            return line.fail("\"" + w[1] + "\" is not an erase size");
        }
        spec.eraseSize = static_cast<uint32_t>(size);
        return true;
    }
    if (key == "locked") {
        return line.yes_no(w[1], spec.locked);
    }
    if (key == "partition") {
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
        if (size == 0) {
            return line.fail("partition \"" + p.name + "\" has size 0: a partition is at least one erase block");
        }
        if (base + size > k4G + 1) {
            return line.fail("partition \"" + p.name + "\" (base " + kib(base) + ", size " + kib(size) +
                             ") ends past 4 GiB: the flash's addresses are 32-bit");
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
    if (key == "system") {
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
    if (key == "volume") {
        if (w[1].rfind("/volume", 0) != 0 || w[1].size() == 7 || w[1].find('/', 1) != std::string::npos) {
            return line.fail("a volume is /volumeN, not \"" + w[1] + "\"");
        }
        VolumeSpec v;
        v.path = w[1];
        v.line = number;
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
                return line.fail("volume " + v.path + " is described twice (line " + std::to_string(o.line) + ")");
            }
        }
        spec.volumes.push_back(v);
        return line.done(s);
    }
    if (key == "file") {
        const std::string& path = w[1];
        size_t slash = path.find('/', 1);
        bool inside = path.rfind("/volume", 0) == 0 && slash != std::string::npos && slash + 1 < path.size() &&
                      path.find("/../") == std::string::npos && path.find("/./") == std::string::npos &&
                      path.back() != '/';
        if (!inside) {
            return line.fail("a file is /volumeN/PATH, not \"" + path + "\"");
        }
        unsigned long long size = 0;
        unsigned long long seed = spec.files.size() + 31;
        if (!settings(2) || !line.size(s, "size", size, true, k4G) || !line.size(s, "seed", seed, false, k4G) ||
            !line.done(s)) {
            return false;
        }
        for (const FileSpec& o : spec.files) {
            if (o.path == path) {
                return line.fail("file " + path + " is described twice");
            }
        }
        spec.files.push_back({path, static_cast<size_t>(size), static_cast<uint32_t>(seed)});
        return true;
    }
    if (key == "cluster") {
        if (w[1] != "none" && w[1] != "active" && w[1] != "passive") {
            return line.fail("the cluster role is none, active or passive, not \"" + w[1] + "\"");
        }
        spec.cluster = w[1];
        return true;
    }
    if (key == "recover-patch") {
        if (!settings(1)) {
            return false;
        }
        auto from = s.find("from");
        if (from == s.end()) {
            return line.fail("\"from=\" is missing");
        }
        fs::path p = from->second;
        spec.recoverFrom = p.is_absolute() ? p.string() : (fs::path(spec.file).parent_path() / p).string();
        s.erase(from);
        std::error_code ec;
        if (!fs::is_regular_file(spec.recoverFrom + "/VERSION", ec)) {
            return line.fail("recover-patch: " + spec.recoverFrom + " has no VERSION: it is not a patch directory");
        }
        return line.done(s);
    }
    return line.fail("cannot read \"" + key + "\" here (see sim/gate/appliances/mtd.appliance)");
}

// What no appliance can be, found once every line is read.
bool check_whole(ApplianceSpec& spec, std::string& error)
{
    auto at = [&spec](int line) { return spec.file + ":" + std::to_string(line) + ": "; };
    if (spec.partitions.empty()) {
        error = spec.file + ": no flash partition is described";
        return false;
    }
    const PartitionSpec* fis = nullptr;
    for (const PartitionSpec& p : spec.partitions) {
        if (p.base % spec.eraseSize != 0 || p.size % spec.eraseSize != 0) {
            error = at(p.line) + "partition \"" + p.name + "\" (base " + kib(p.base) + ", size " + kib(p.size) +
                    ") is not made of whole erase blocks of " + kib(spec.eraseSize);
            return false;
        }
        fis = p.name == "FIS directory" ? &p : fis;
    }
    if (fis == nullptr) {
        error = spec.file + ": no partition \"FIS directory\": the boot loader's table of the flash partitions "
                            "lives there, and an update rewrites it";
        return false;
    }
    // The update knows the flash as the span from RedBoot (the boot
    // loader, 0 without one) to the end of the FIS directory, and refuses a
    // table with an entry outside it.
    static const std::string kSpan = ": the update's flash runs from RedBoot to the end of the FIS directory";
    const PartitionSpec* boot = nullptr;
    for (const PartitionSpec& p : spec.partitions) {
        boot = ::strcasecmp(p.name.c_str(), "RedBoot") == 0 ? &p : boot;
    }
    const uint64_t start = boot != nullptr ? boot->base : 0;
    const uint64_t end = uint64_t{fis->base} + fis->size;
    if (fis->base <= start) {
        error = at(fis->line) + "the FIS directory (base " + kib(fis->base) + ") must lie after " +
                (boot != nullptr ? "RedBoot (line " + std::to_string(boot->line) + ", base " + kib(boot->base) + ")"
                                 : std::string("the flash's start")) +
                kSpan;
        return false;
    }
    for (const PartitionSpec& p : spec.partitions) {
        if (p.base < start) {
            error = at(p.line) + "partition \"" + p.name + "\" (base " + kib(p.base) + ") lies before RedBoot (line " +
                    std::to_string(boot->line) + ")" + kSpan;
            return false;
        }
        if (uint64_t{p.base} + p.size > end) {
            error = at(p.line) + "partition \"" + p.name + "\" (base " + kib(p.base) + ", size " + kib(p.size) +
                    ") ends past the FIS directory (line " + std::to_string(fis->line) + ")" + kSpan;
            return false;
        }
    }
    if (fis->size < spec.partitions.size() * 256) {
        error = at(fis->line) + "the FIS directory (" + kib(fis->size) + ") cannot hold the " +
                std::to_string(spec.partitions.size()) + " entries of 256 bytes of the partitions";
        return false;
    }
    if (spec.volumes.empty()) {
        spec.volumes.push_back({"/volume1", size_t{64} << 20, std::nullopt, 0});
    }
    if (spec.volumes.front().path != "/volume1") {
        error = at(spec.volumes.front().line) + "the first volume is the upgrade volume, /volume1";
        return false;
    }
    for (const FileSpec& f : spec.files) {
        std::string volume = f.path.substr(0, f.path.find('/', 1));
        bool described = false;
        for (const VolumeSpec& v : spec.volumes) {
            described = described || v.path == volume;
        }
        if (!described) {
            error = spec.file + ": file " + f.path + " is on " + volume + ", which no volume line describes";
            return false;
        }
    }
    if (spec.emmc && spec.bootFiles.empty()) {
        spec.bootFiles = {{"zImage", 300 * 1024, 21, ""}, {"rd.gz", 400 * 1024, 22, ""}, {"vendor", 1024, 23, ""}};
    }
    if (!spec.emmc && !spec.bootFiles.empty()) {
        error = spec.file + ": boot files are described, but the medium is not emmc";
        return false;
    }
    return true;
}

}  // namespace

bool size_of(const std::string& text, unsigned long long& value)
{
    if (text.empty()) {
        return false;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t at = hex ? 2 : 0;
    unsigned long long v = 0;
    size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        char c = text[at];
        int d = c >= '0' && c <= '9'                ? c - '0'
                : hex && c >= 'a' && c <= 'f'       ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                                    : -1;
        if (d < 0) {
            break;
        }
        unsigned long long base = hex ? 16 : 10;
        if (v > (~0ULL - static_cast<unsigned long long>(d)) / base) {
            return false;
        }
        v = v * base + static_cast<unsigned long long>(d);
    }
    if (digits == 0) {
        return false;
    }
    std::string unit = text.substr(at);
    unsigned shift = 0;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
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

bool read_appliance(const std::string& path, ApplianceSpec& spec, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    spec = ApplianceSpec{};
    spec.file = path;
    std::map<std::string, int> seen;  // the line of each key given once
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        std::vector<std::string> words;
        std::string why;
        Line line(path, number, error);
        if (!words_of(text, words, why)) {
            return line.fail(why);
        }
        if (words.empty()) {
            continue;
        }
        const KeyForm* form = form_of(words[0]);
        if (form == nullptr) {
            return line.fail("cannot read \"" + words[0] + "\" here (see sim/gate/appliances/mtd.appliance)");
        }
        if (words.size() < form->minWords || words.size() > form->maxWords) {
            size_t given = words.size() - 1;
            return line.fail("\"" + words[0] + "\" is followed by " + words_text(given) + "; it takes: " + form->form);
        }
        if (form->once) {
            if (auto it = seen.find(words[0]); it != seen.end()) {
                return line.fail("\"" + words[0] + "\" is given twice (first on line " + std::to_string(it->second) +
                                 ")");
            }
            seen[words[0]] = number;
        }
        if (!parse_line(words, spec, line, number)) {
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return check_whole(spec, error);
}

}  // namespace rehearse
