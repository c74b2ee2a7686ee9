#include "judge/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace sandbox::sweep {

namespace {

// The one read buffer of the process: a buffer made afresh for each file
// costs its page faults every time.
std::vector<unsigned char>& read_buffer()
{
    static std::vector<unsigned char> buf(size_t{1} << 20);
    return buf;
}

// A file's size and CRC-32 (the CRC the appliance's checksum tool prints),
// read once: a file whose inode, size and times are those of a file
// already read is not read again.
std::string file_digest(const std::string& path, const struct stat& st)
{
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                      ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    static std::map<std::string, std::string> known;
    if (auto it = known.find(key); it != known.end()) {
        return it->second;
    }
    int fd = open_plain(path);
    if (fd < 0) {
        return "?";
    }
    std::string d = stream_digest(fd, 0, static_cast<size_t>(st.st_size));
    ::close(fd);
    known[key] = d;
    return d;
}

// An entry's extended attributes as the last word of its digest,
// "xattr:NAME=SIZE:CRC,..." in name order; "" when it has none. A file
// capability or an ACL changes what the file may do or who may write it
// with its content, mode and owner as they were.
std::string xattr_word(const std::string& path)
{
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::string names(static_cast<size_t>(size), '\0');
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size <= 0) {
        return " xattr:?";  // changed between the two calls: it shows as a change
    }
    names.resize(static_cast<size_t>(size));
    std::vector<std::string> sorted;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('\0', at);
        end = end == std::string::npos ? names.size() : end;
        if (end > at) {
            sorted.push_back(names.substr(at, end - at));
        }
        at = end + 1;
    }
    std::sort(sorted.begin(), sorted.end());
    std::string word = " xattr:";
    for (const std::string& name : sorted) {
        std::string value(256, '\0');
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (n < 0 && errno == ERANGE) {
            n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
            value.resize(n > 0 ? static_cast<size_t>(n) : 0);
            n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        }
        value.resize(n > 0 ? static_cast<size_t>(n) : 0);
        uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size()));
        // The name is one word of the digest: its blanks, commas and
        // equal signs escaped.
        std::string shown;
        for (unsigned char c : name) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            shown += c <= ' ' || c == ',' || c == '=' || c == '%' || c >= 0x7F ? std::string(esc)
                                                                              : std::string(1, static_cast<char>(c));
        }
        word += (word.size() > 7 ? "," : "") + shown + "=" + std::to_string(value.size()) + ":" + std::to_string(crc);
    }
    return word;
}

constexpr const char* kXattr = " xattr:";

// Where a digest's extended attributes begin (its end when it has none):
// the last word, when it is one.
size_t xattr_start(const std::string& digest)
{
    size_t last = digest.rfind(' ');
    return last != std::string::npos && digest.compare(last, 7, kXattr) == 0 ? last : digest.size();
}

// Where the content of a digest ends: before its mode and owner, the two
// words before its extended attributes (a link's target may hold blanks).
size_t content_end(const std::string& digest)
{
    size_t end = xattr_start(digest);
    size_t owner = end == 0 ? std::string::npos : digest.rfind(' ', end - 1);
    if (owner == std::string::npos || owner == 0) {
        return std::string::npos;
    }
    return digest.rfind(' ', owner - 1);
}

// The mode and owner ("0:0") a digest ends with, and the names of its
// extended attributes; false when it has no mode or owner.
bool meta_of(const std::string& digest, unsigned long& mode, std::string& owner,
             std::vector<std::string>* xattrs = nullptr)
{
    size_t at = content_end(digest);
    if (at == std::string::npos) {
        return false;
    }
    size_t x = xattr_start(digest);
    std::istringstream in(digest.substr(at, x - at));
    if (!(in >> std::oct >> mode >> owner)) {
        return false;
    }
    if (xattrs != nullptr && x < digest.size()) {
        std::istringstream list(digest.substr(x + 7));
        for (std::string item; std::getline(list, item, ',');) {
            xattrs->push_back(item.substr(0, item.find('=')));
        }
    }
    return true;
}

}  // namespace

std::string stream_digest(int fd, off_t offset, size_t length, size_t pad)
{
    std::vector<unsigned char>& buf = read_buffer();
    uLong crc = ::crc32(0L, Z_NULL, 0);
    unsigned long long size = 0;
    while (size < length) {
        size_t want = std::min(buf.size(), length - static_cast<size_t>(size));
        ssize_t n = ::pread(fd, buf.data(), want, offset + static_cast<off_t>(size));
        if (n <= 0) {
            break;
        }
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        size += static_cast<unsigned long long>(n);
    }
    // Only what the padding takes is filled: a 1 MiB fill for every file
    // read was nearly half of a snapshot's time.
    std::fill_n(buf.begin(), std::min(pad, buf.size()), 0xFF);
    for (size_t left = pad; left > 0;) {
        size_t n = std::min(left, buf.size());
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        size += n;
        left -= n;
    }
    return std::to_string(size) + ":" + std::to_string(crc);
}

int open_plain(const std::string& path)
{
    return regular_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

std::string image_digest(const std::string& path, size_t size)
{
    int fd = open_plain(path);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > size) {
        if (fd >= 0) {
            ::close(fd);
        }
        return "?";
    }
    std::string d = stream_digest(fd, 0, static_cast<size_t>(st.st_size), size - static_cast<size_t>(st.st_size));
    ::close(fd);
    return d;
}

std::string entry_digest(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "?";
    }
    char meta[64];
    std::snprintf(meta, sizeof meta, " %o %u:%u", static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    std::string tail = meta + xattr_word(path);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link:" + fs::read_symlink(path, ec).string() + tail;
    }
    if (S_ISDIR(st.st_mode)) {
        return "dir" + tail;
    }
    if (S_ISREG(st.st_mode)) {
        return file_digest(path, st) + tail;
    }
    return "special" + tail;
}

std::map<std::string, std::string> tree(const std::string& root, const std::set<std::string>& skip)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A link at the top is not followed: it would be walked as if it were
    // the appliance's own (a link to a directory of this machine's).
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        return out;
    }
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        std::string rel = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
        if (skip.count(rel) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        out[rel] = entry_digest(path);
    }
    return out;
}

std::string content_of(const std::string& digest)
{
    return digest.substr(0, content_end(digest));
}

std::string meta_words(const std::string& digest)
{
    unsigned long mode = 0;
    std::string owner;
    std::vector<std::string> xattrs;
    if (!meta_of(digest, mode, owner, &xattrs)) {
        return "no mode or owner";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04lo, owner %s", mode & 07777UL, owner.c_str());
    std::string words = buf;
    for (size_t i = 0; i < xattrs.size(); ++i) {
        words += (i == 0 ? ", extended attributes " : ", ") + xattrs[i];
    }
    return words;
}

bool made_by_update(const std::string& digest)
{
    unsigned long mode = 0;
    std::string owner;
    std::vector<std::string> xattrs;
    if (!meta_of(digest, mode, owner, &xattrs)) {
        return false;
    }
    // A link's own mode says nothing: only whose it is. The update sets no
    // extended attribute: a capability or an ACL on what it made is not its.
    bool link = (mode & S_IFMT) == S_IFLNK;
    return owner == "0:0" && (link || (mode & 022) == 0) && xattrs.empty();
}

}  // namespace sandbox::sweep
