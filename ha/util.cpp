// Bounded formatting, host names and the writers for fixed names under the
// shared /tmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ha/ha.h>
#include <klib/error.h>
#include <klib/lock.h>
#include <klib/str.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "ha/ha_internal.hpp"
#include "ha/ha_log.hpp"

int HASnprintf(char* buf, size_t size, const char* format, ...)
{
    if (buf == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return -1;
    }
    return n;
}

int ha_net_lnx_get_hostname(char* buf)
{
    if (buf == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (KLIBCFileLock(0x105, 5) != 0) {
        KLIB_SET_ERR(KLIB_ERR_LOCK);
        return -1;
    }
    char name[64] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        KLIB_SET_ERR(KLIB_ERR_SYSTEM);
        (void)KLIBCFileUnlock(0x100);
        return -1;
    }
    if (char* dot = std::strchr(name, '.'); dot != nullptr) {
        *dot = '\0';
    }
    int rc = 0;
    if (name[0] != '\0') {
        std::snprintf(buf, 64, "%s", name);
        rc = 1;
    } else {
        buf[0] = '\0';
    }
    (void)KLIBCFileUnlock(0x100);
    return rc;
}

int HAGetLocalHostname(char* buf)
{
    if (buf == nullptr) {
        HA_ERR("%s", std::strerror(EINVAL));
        return -1;
    }
    klib::UniqueFile f = klib::io::open_own(HA_HOSTNAME_TMP);
    if (!f) {
        f.reset(std::fopen(HA_HOSTNAME_VAR, "re"));
    }
    if (f) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, f.get()) != nullptr) {
            // The cluster configuration holds bare names: a recorded name
            // with its line end would never match one.
            line[std::strcspn(line, "\r\n")] = '\0';
            if (line[0] != '\0') {
                std::snprintf(buf, 64, "%s", line);
                return 1;
            }
        }
    }
    int rc = ha_net_lnx_get_hostname(buf);
    if (rc == 1) {
        return 1;
    }
    HA_ERR("Failed to get hostname." KLIB_ERR_FMT, KLIB_ERR_ARGS);
    return rc;
}

namespace ha {

bool is_own_regular(const char* path)
{
    return klib::io::is_sole_regular(path, ::geteuid());
}

int marker_create(const char* path)
{
    // Whatever stands at the name and is not ours (a link, another user's
    // file or directory) is moved aside first; root may rename it in the
    // sticky /tmp.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (klib::io::make_way(path) < 0) {
            return -1;
        }
        klib::UniqueFd fd =
            klib::io::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd || errno != EEXIST) {
            return fd ? 0 : -1;
        }
        if (is_own_regular(path)) {
            return 0;
        }
    }
    errno = EEXIST;
    return -1;
}

namespace {

// The key of a key=value line, split the way the key reader splits, so
// that the line replaced is the one a later read would find; "" for none.
std::string line_key(const std::string& line)
{
    if (line.empty() || line[0] == ';' || line[0] == '#') {
        return {};
    }
    std::string copy = line;
    char* cursor = copy.data();
    char* name = KLIBCStrSepNonEmpty(&cursor, "=");
    if (name == nullptr || cursor == nullptr) {
        return {};
    }
    KLIBCStrTrimSpace(name, nullptr);
    return name;
}

}  // namespace

int kv_file_set(const char* path, const char* key, const char* value, bool (*keep)(const char* key))
{
    std::vector<std::string> lines;
    // Only our own file is carried over: a planted one may hold anything,
    // and a FIFO must not block the read.
    if (klib::UniqueFile f = klib::io::open_own(path); f) {
        klib::UniqueMalloc<char> buf;
        size_t cap = 0;
        while (klib::io::read_line(f.get(), buf, cap) >= 0) {
            std::string l(buf.get());
            if (l.empty() || l.back() != '\n') {
                l += '\n';
            }
            if (std::string k = line_key(l); keep != nullptr && !k.empty() && !keep(k.c_str())) {
                continue;
            }
            lines.push_back(std::move(l));
        }
    }
    std::string entry = std::string(key) + "=" + value + "\n";
    bool placed = false;
    for (auto it = lines.begin(); it != lines.end();) {
        if (std::string k = line_key(*it); !k.empty() && k == key) {
            if (!placed) {
                *it = entry;
                placed = true;
            } else {
                it = lines.erase(it);
                continue;
            }
        }
        ++it;
    }
    if (!placed) {
        lines.push_back(entry);
    }
    // A directory there would refuse the rename.
    if (klib::io::make_way(path) < 0) {
        return -1;
    }
    klib::AtomicFile out;
    if (out.open(path) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    for (const std::string& l : lines) {
        if (std::fputs(l.c_str(), out.stream()) == EOF) {
            return -1;
        }
    }
    return out.commit_own(0644) == klib::AtomicFile::Status::Ok ? 0 : -1;
}

}  // namespace ha
