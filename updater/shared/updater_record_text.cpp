// The record's files as text (see updater_record_text.h).
#include "updater/shared/updater_record_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <sodium.h>

#include "core/io.hpp"
#include "core/unique.hpp"
#include "updater/shared/updater_record.h"

namespace {

using klib::UniqueFd;

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string digest_of(const std::string& content)
{
    unsigned char out[16];
    if (sodium_init() < 0 ||
        crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                           nullptr, 0) != 0) {
        return {};
    }
    return hex(out, sizeof out);
}

// Feeds the whole of `path` to `state`, its name first. False when it
// cannot be read (ENOENT: it is not there).
bool hash_file(crypto_generichash_state& state, const char* path, const char* name)
{
    UniqueFd fd = klib::io::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name), std::strlen(name) + 1);
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = klib::io::read_full(fd.get(), buf, sizeof buf);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        crypto_generichash_update(&state, buf, static_cast<size_t>(n));
    }
}

}  // namespace

namespace updt::record {

std::string seal(std::string content)
{
    if (!content.empty() && content.back() != '\n') {
        content += '\n';
    }
    std::string digest = digest_of(content);
    return digest.empty() ? std::string() : content + kDigestTag + digest + "\n";
}

std::optional<std::string> unseal(const std::string& text, bool legacy)
{
    if (text.empty() || text.back() != '\n') {
        return legacy ? std::optional<std::string>(text) : std::nullopt;
    }
    size_t start = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = text.substr(start, text.size() - 1 - start);
    if (last.rfind(kDigestTag, 0) != 0) {
        return legacy ? std::optional<std::string>(text) : std::nullopt;
    }
    std::string content = text.substr(0, start);
    std::string digest = digest_of(content);
    if (digest.empty() || last.substr(std::strlen(kDigestTag)) != digest) {
        return std::nullopt;
    }
    return content;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > at) {
            lines.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return lines;
}

std::string identity_of(const std::vector<std::pair<std::string, std::string>>& files, size_t required)
{
    if (sodium_init() < 0) {
        return {};
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!hash_file(state, files[i].first.c_str(), files[i].second.c_str()) && i < required) {
            return {};
        }
    }
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_final(&state, out, sizeof out);
    return hex(out, sizeof out);
}

}  // namespace updt::record

using namespace updt::record;

std::optional<std::string> UPDTRecordUnseal(const std::string& text, bool legacy)
{
    return unseal(text, legacy);
}

bool UPDTRecordParseMark(const std::string& content, bool legacy, std::string& system, std::string& patch,
                         std::string& dir)
{
    std::vector<std::string> lines = split_lines(content);
    if (lines.size() != 4 || lines[0] != (legacy ? kLegacyMarkHeader : kMarkHeader) ||
        lines[1].rfind("system ", 0) != 0 || lines[2].rfind("patch ", 0) != 0 || lines[3].rfind("dir /", 0) != 0) {
        return false;
    }
    system = lines[1].substr(7);
    patch = lines[2].substr(6);
    dir = lines[3].substr(4);
    return dir.find("/../") == std::string::npos && !system.empty();
}

bool UPDTRecordParsePointer(const std::string& content, std::string& volume, std::string& fsid, std::string& medium)
{
    std::vector<std::string> lines = split_lines(content);
    bool legacy = !lines.empty() && lines[0] == kLegacyPointerHeader;
    if (lines.size() != (legacy ? 3U : 4U) || (!legacy && lines[0] != kPointerHeader) ||
        lines[1].rfind("volume /", 0) != 0 || lines[2].rfind("fsid ", 0) != 0 ||
        (!legacy && lines[3].rfind("medium ", 0) != 0)) {
        return false;
    }
    volume = lines[1].substr(7);
    fsid = lines[2].substr(5);
    medium = legacy ? std::string() : lines[3].substr(7);
    return !fsid.empty() && volume.find("/../") == std::string::npos && (legacy || !medium.empty());
}

std::string UPDTPatchIdentity(const char* patchDir)
{
    std::string dir = patchDir != nullptr ? patchDir : "";
    return identity_of({{dir + "/VERSION", "VERSION"}, {dir + "/checksum.kest", "checksum.kest"}}, 1);
}

