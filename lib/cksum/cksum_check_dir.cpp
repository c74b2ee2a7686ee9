#include <klib/cksum.h>
#include <klib/error.h>
#include <klib/file.h>
#include <klib/proc.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/io.hpp"
#include "core/log.hpp"
#include "cksum/cksum_internal.hpp"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool ends_field(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\0';
}

// The next field of the line, at most `max` characters (a longer run is cut
// and its remainder is the next field). False when none is left.
bool next_field(const char*& p, char* out, size_t max)
{
    while (blank(*p)) {
        ++p;
    }
    if (*p == '\n' || *p == '\0') {
        return false;
    }
    size_t n = 0;
    while (!ends_field(*p) && n < max) {
        out[n++] = *p++;
    }
    out[n] = '\0';
    return true;
}

// A non-negative decimal number of the list (the writer never writes a
// sign): anything else is a format error.
bool parse_number(const char* text, int64_t& value)
{
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0) {
        return false;
    }
    value = v;
    return true;
}

bool add_to(int64_t& total, int64_t value)
{
    return !__builtin_add_overflow(total, value, &total);
}

// The longest line the list may hold, without its line end.
constexpr size_t kMaxLine = 511;

enum class LineRead {
    Line,     // a line ended by a line feed
    Last,     // the file's last line, without a line feed
    End,      // the end of the file
    TooLong,  // more than kMaxLine characters: nothing tells where its fields end
    Error,    // the list could not be read
};

// Reads one line, without its line feed, into `line` (kMaxLine + 1 bytes).
// Only the end of the file ends the list: a line cut at the buffer or a
// failed read is never mistaken for the last line.
LineRead read_line(FILE* f, char* line)
{
    size_t n = 0;
    for (;;) {
        int c = std::getc(f);
        if (c == EOF) {
            line[n] = '\0';
            if (std::ferror(f)) {
                return LineRead::Error;
            }
            return n == 0 ? LineRead::End : LineRead::Last;
        }
        if (c == '\n') {
            line[n] = '\0';
            return LineRead::Line;
        }
        if (n == kMaxLine) {
            return LineRead::TooLong;
        }
        line[n++] = static_cast<char>(c);
    }
}

// Rewrites the temporary file: created afresh, never through a link. It
// lives in a directory of the caller's own (the run's private work
// directory), so no other user can have put anything at its name.
klib::UniqueFd fresh_tmp(const char* tmpPath)
{
    ::unlink(tmpPath);
    return klib::io::open_fd(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

uint32_t fill_tmp(const klib::cksum::Paths& paths, const std::string& path, const struct stat& st)
{
    klib::UniqueFd tmp = fresh_tmp(paths.tmp);
    if (!tmp) {
        return KLIB_ERR_SYSTEM;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
        char text[64];
        int n = S_ISLNK(st.st_mode) ? std::snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size))
                                    : std::snprintf(text, sizeof text, "0 0\n");
        return klib::io::write_all(tmp.get(), text, static_cast<size_t>(n)) == 0 ? 0 : KLIB_ERR_SYSTEM;
    }
    FILE* out = KLIBCProcPopen(paths.tool, "r", "-o", "3", path.c_str(), nullptr);
    if (out == nullptr) {
        return KLIB_ERR_SYSTEM;
    }
    char line[512];
    uint32_t rc = 0;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        if (rc == 0 && klib::io::write_all(tmp.get(), line, std::strlen(line)) != 0) {
            rc = KLIB_ERR_WRITE;
        }
    }
    int status = KLIBCProcPclose(out);
    if (rc == 0 && (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        rc = KLIB_ERR_SYSTEM;
    }
    return rc;
}

}  // namespace

namespace {

// The temporary file in the run's private work directory, or "" when there
// is none.
std::string work_tmp()
{
    char path[256];
    return KLIBCFileWorkPath(KLIB_CKSUM_TMP, path, sizeof path) == 0 ? std::string(path) : std::string();
}

struct Totals {
    int64_t sizes = 0;
    int64_t offsets = 0;
    int64_t sums = 0;
};

struct FileLine {
    char crc[16];
    char size[16];
    char name[256];
    char offset[16];
    char sum[16];
};

// The trailer: the word and three totals that must equal those of the file
// lines before it.
bool trailer_matches(const char* p, const Totals& t)
{
    char word[16];
    char a[16];
    char b[16];
    char c[16];
    int64_t na = 0;
    int64_t nb = 0;
    int64_t nc = 0;
    return next_field(p, word, 15) && std::strcmp(word, "Kestcksum") == 0 && next_field(p, a, 15) &&
           next_field(p, b, 15) && next_field(p, c, 15) && parse_number(a, na) && parse_number(b, nb) &&
           parse_number(c, nc) && na == t.sizes && nb == t.offsets && nc == t.sums;
}

// One file line against the file at `path`, which must lie inside `base`.
uint32_t verify_file(const std::string& base, const std::string& path, const FileLine& f,
                     const klib::cksum::Paths& paths, Totals& totals)
{
    const char* dir = base.c_str();
    char realDir[PATH_MAX];
    char realPath[PATH_MAX];
    if (::realpath(dir, realDir) == nullptr || ::realpath(path.c_str(), realPath) == nullptr) {
        KLOG("Failed to get realpath" KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    // Inside the directory means below it: "/a/bc" is not inside "/a/b".
    size_t dirLen = std::strlen(realDir);
    bool inside = std::strncmp(realPath, realDir, dirLen) == 0 &&
                  (realPath[dirLen] == '/' || (dirLen == 1 && realDir[0] == '/'));
    if (!inside) {
        KLOG("Realpath is not compatible with input path");
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return KLIB_ERR_STAT;
    }
    if (paths.tmp == nullptr || *paths.tmp == '\0') {
        return KLIB_ERR_SYSTEM;
    }
    if (uint32_t rc = fill_tmp(paths, path, st); rc != 0) {
        return rc;
    }
    int64_t offset = 0;
    int64_t listedSize = 0;
    int64_t listedSum = 0;
    if (!parse_number(f.offset, offset) || !parse_number(f.size, listedSize) || !parse_number(f.sum, listedSum)) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    // Totals beyond 64 bits could never be matched by a trailer, and a
    // wrapped one could be matched by a forged one.
    if (!add_to(totals.offsets, offset)) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    int64_t sum = 0;
    int64_t actualSize = 0;
    if (uint32_t rc = KLIBCCksumSample(path.c_str(), &offset, &sum, &actualSize); rc != 0) {
        return rc;
    }
    if (listedSum != sum || listedSize != actualSize) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    if (!add_to(totals.sums, sum)) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    if (uint32_t rc = klib::cksum::compare_tmp(paths.tmp, f.crc, f.size); rc != 0) {
        return rc;
    }
    return add_to(totals.sizes, listedSize) ? 0 : KLIB_ERR_CKSUM_MISMATCH;
}

// Walks the list of `dir`. Without `only`, every file line is verified and
// the trailer checked. With `only`, just the lines that name it are
// verified; other lines are passed over, but a line that cannot be read
// whole still fails, as it may be the one that names the file. With `as`,
// those lines are verified against `as` instead of the file of `dir`: the
// line of `only` itself, and the lines of the files below `only`/ against
// the same files below `as`.
uint32_t walk_list(const char* dir, const char* only, const klib::cksum::Paths& paths, const char* as = nullptr)
{
    if (dir == nullptr || *dir == '\0') {
        return KLIB_ERR_CKSUM_NO_DIR;
    }
    char listPath[256];
    std::snprintf(listPath, sizeof listPath, "%s/%s", dir, KLIB_CKSUM_LIST);
    klib::UniqueFile list(std::fopen(listPath, "re"));
    if (!list) {
        return only != nullptr && errno == ENOENT ? KLIB_ERR_NO_ENTRY : KLIB_ERR_OPEN;
    }
    const uint32_t none = only == nullptr ? KLIB_ERR_CKSUM_MISMATCH : KLIB_ERR_NO_ENTRY;
    Totals totals;
    bool verified = false;
    char line[kMaxLine + 1];
    for (;;) {
        switch (read_line(list.get(), line)) {
        case LineRead::End:
            return verified ? 0 : none;
        case LineRead::TooLong:
            return KLIB_ERR_CKSUM_MISMATCH;
        case LineRead::Error:
            return KLIB_ERR_READ;
        case LineRead::Line:
        case LineRead::Last:
            break;
        }
        if (line[0] == '\0') {
            if (only != nullptr) {
                continue;
            }
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        const char* p = line;
        while (blank(*p)) {
            ++p;
        }
        if (*p == '#') {
            if (only != nullptr) {
                // Nothing after the trailer belongs to the list.
                return verified ? 0 : none;
            }
            if (!trailer_matches(p + 1, totals)) {
                return KLIB_ERR_CKSUM_MISMATCH;
            }
            return verified ? 0 : KLIB_ERR_CKSUM_MISMATCH;
        }
        FileLine f{};
        bool crcAndSize = next_field(p, f.crc, 15) && next_field(p, f.size, 15);
        bool named = crcAndSize && next_field(p, f.name, 255);
        std::string base = dir;
        std::string path = base + "/" + (named ? f.name : "");
        if (only != nullptr) {
            size_t len = std::strlen(only);
            bool exact = named && std::strcmp(f.name, only) == 0;
            bool below = as != nullptr && named && std::strncmp(f.name, only, len) == 0 && f.name[len] == '/';
            if (!exact && !below) {
                continue;
            }
            if (as != nullptr) {
                base = exact ? klib::io::dir_of(as) : std::string(as);
                path = exact ? std::string(as) : std::string(as) + (f.name + len);
            }
        }
        if (!named || !next_field(p, f.offset, 15) || !next_field(p, f.sum, 15)) {
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        if (uint32_t rc = verify_file(base, path, f, paths, totals); rc != 0) {
            return rc;
        }
        verified = true;
    }
}

}  // namespace

uint32_t KLIBCCksumCompareTmp(const char* crc, const char* size)
{
    std::string tmp = work_tmp();
    if (tmp.empty()) {
        return KLIB_ERR_OPEN;
    }
    return klib::cksum::compare_tmp(tmp.c_str(), crc, size);
}

uint32_t klib::cksum::compare_tmp(const char* tmpPath, const char* crc, const char* size)
{
    klib::UniqueFile f(std::fopen(tmpPath, "re"));
    if (!f) {
        return KLIB_ERR_OPEN;
    }
    char line[512];
    if (std::fgets(line, sizeof line, f.get()) == nullptr || line[0] == '\n') {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    const char* p = line;
    char word[16];
    if (!next_field(p, word, 15) || crc == nullptr || std::strcmp(word, crc) != 0) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    if (!next_field(p, word, 15) || size == nullptr || std::strcmp(word, size) != 0) {
        return KLIB_ERR_CKSUM_MISMATCH;
    }
    return 0;
}

uint32_t KLIBCCksumCheckDir(const char* dir)
{
    if (dir == nullptr || *dir == '\0') {
        return KLIB_ERR_CKSUM_NO_DIR;
    }
    std::string tmp = work_tmp();
    return klib::cksum::check_dir(dir, {tmp.c_str(), "/usr/bin/cksum"});
}

uint32_t KLIBCCksumCheckListed(const char* dir, const char* name)
{
    if (dir == nullptr || *dir == '\0') {
        return KLIB_ERR_CKSUM_NO_DIR;
    }
    if (name == nullptr || *name == '\0') {
        return KLIB_ERR_NO_ENTRY;
    }
    std::string tmp = work_tmp();
    return klib::cksum::check_listed(dir, name, {tmp.c_str(), "/usr/bin/cksum"});
}

uint32_t KLIBCCksumCheckListedAs(const char* dir, const char* name, const char* path)
{
    if (dir == nullptr || *dir == '\0') {
        return KLIB_ERR_CKSUM_NO_DIR;
    }
    if (name == nullptr || *name == '\0' || path == nullptr || *path == '\0') {
        return KLIB_ERR_NO_ENTRY;
    }
    std::string tmp = work_tmp();
    return walk_list(dir, name, {tmp.c_str(), "/usr/bin/cksum"}, path);
}

uint32_t klib::cksum::check_dir(const char* dir, const Paths& paths)
{
    return walk_list(dir, nullptr, paths);
}

uint32_t klib::cksum::check_listed(const char* dir, const char* name, const Paths& paths)
{
    return walk_list(dir, name, paths);
}
