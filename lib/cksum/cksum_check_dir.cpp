#include <klib/cksum.h>
#include <klib/error.h>
#include <klib/proc.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool parse_number(const char* text, int64_t& value)
{
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) {
        return false;
    }
    value = v;
    return true;
}

// Rewrites the temporary file. Whatever stood at its fixed name in the
// shared /tmp is removed first and the file is created afresh, never
// through a link, so that nobody else's file is written or later read back.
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

uint32_t KLIBCCksumCompareTmp(const char* crc, const char* size)
{
    return klib::cksum::compare_tmp(KLIB_CKSUM_TMP, crc, size);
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
    return klib::cksum::check_dir(dir, {KLIB_CKSUM_TMP, "/usr/bin/cksum"});
}

uint32_t klib::cksum::check_dir(const char* dir, const Paths& paths)
{
    if (dir == nullptr || *dir == '\0') {
        return KLIB_ERR_CKSUM_NO_DIR;
    }
    char listPath[256];
    std::snprintf(listPath, sizeof listPath, "%s/%s", dir, KLIB_CKSUM_LIST);
    klib::UniqueFile list(std::fopen(listPath, "re"));
    if (!list) {
        return KLIB_ERR_OPEN;
    }
    int64_t totalSize = 0;
    int64_t totalOffsets = 0;
    int64_t totalSums = 0;
    bool verified = false;
    char line[512];
    for (;;) {
        if (std::fgets(line, sizeof line, list.get()) == nullptr) {
            return verified ? 0 : KLIB_ERR_CKSUM_MISMATCH;
        }
        bool lastLine = std::strchr(line, '\n') == nullptr;
        if (line[0] == '\n' || line[0] == '\0') {
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        const char* p = line;
        while (blank(*p)) {
            ++p;
        }
        if (*p == '#') {
            ++p;
            char word[16];
            char a[16];
            char b[16];
            char c[16];
            int64_t na = 0;
            int64_t nb = 0;
            int64_t nc = 0;
            if (!next_field(p, word, 15) || std::strcmp(word, "Kestcksum") != 0 || !next_field(p, a, 15) ||
                !next_field(p, b, 15) || !next_field(p, c, 15) || !parse_number(a, na) || !parse_number(b, nb) ||
                !parse_number(c, nc) || na != totalSize || nb != totalOffsets || nc != totalSums) {
                return KLIB_ERR_CKSUM_MISMATCH;
            }
            return verified ? 0 : KLIB_ERR_CKSUM_MISMATCH;
        }
        char crc[16];
        char size[16];
        char name[256];
        char offsetField[16];
        char sumField[16];
        if (!next_field(p, crc, 15) || !next_field(p, size, 15) || !next_field(p, name, 255) ||
            !next_field(p, offsetField, 15) || !next_field(p, sumField, 15)) {
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        std::string path = std::string(dir) + "/" + name;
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
        if (uint32_t rc = fill_tmp(paths, path, st); rc != 0) {
            return rc;
        }
        int64_t offset = 0;
        int64_t listedSize = 0;
        int64_t listedSum = 0;
        if (!parse_number(offsetField, offset) || !parse_number(size, listedSize) ||
            !parse_number(sumField, listedSum)) {
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        totalOffsets += offset;
        int64_t sum = 0;
        int64_t actualSize = 0;
        if (uint32_t rc = KLIBCCksumSample(path.c_str(), &offset, &sum, &actualSize); rc != 0) {
            return rc;
        }
        if (listedSum != sum || listedSize != actualSize) {
            return KLIB_ERR_CKSUM_MISMATCH;
        }
        totalSums += sum;
        if (uint32_t rc = compare_tmp(paths.tmp, crc, size); rc != 0) {
            return rc;
        }
        totalSize += listedSize;
        if (lastLine) {
            return 0;
        }
        verified = true;
    }
}
