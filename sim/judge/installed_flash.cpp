// The flash of an installed update (installed.hpp).
#include "judge/installed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "format/fis.hpp"
#include "format/state.hpp"
#include "judge/compare.hpp"
#include "judge/digest.hpp"

namespace fs = std::filesystem;
namespace state = kestsim::state;

namespace sandbox::sweep {

using kestsim::FisEntry;
using kestsim::fis_entries;
using kestsim::fis_entry;
using kestsim::join_list;

namespace {

// "base size" of each partition number, from the kernel's table.
std::vector<std::pair<unsigned long long, unsigned long long>> table_of(const Snapshot& snap)
{
    std::vector<std::pair<unsigned long long, unsigned long long>> out(snap.partitions.size());
    std::istringstream in(snap.geometry);
    size_t n = 0;
    unsigned long long base = 0;
    unsigned long long size = 0;
    while (in >> n >> base >> size) {
        if (n < out.size()) {
            out[n] = {base, size};
        }
    }
    return out;
}

// The flash partitions an upgrade writes, and the patch's image for each.
constexpr std::pair<const char*, const char*> kFlashImages[] = {
    {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};

// The patch's image for flash partition `part`, "" when the patch brings none.
std::string image_for(const Snapshot& origin, const std::string& part)
{
    for (const auto& [name, file] : kFlashImages) {
        if (part == name && origin.patch.count(file) != 0) {
            return file;
        }
    }
    return {};
}

// Where a partition that does not hold its image differs from it: ""
// unless the image's own bytes are all there and what differs lies past
// them (a failed erase leaves old data there); then those bytes, in words.
std::string past_image(Sandbox& sb, const std::string& imagePath, unsigned long long base, unsigned long long size)
{
    int chip = sb.open(state::kChip, O_RDONLY);
    int image = open_plain(imagePath);
    struct stat st {};
    std::string words;
    if (chip >= 0 && image >= 0 && ::fstat(image, &st) == 0 && static_cast<unsigned long long>(st.st_size) < size) {
        auto length = static_cast<unsigned long long>(st.st_size);
        if (stream_digest(chip, static_cast<off_t>(base), length) == stream_digest(image, 0, length)) {
            unsigned long long first = size;
            unsigned long long last = 0;
            std::vector<unsigned char> buf(65536);
            for (unsigned long long at = length; at < size;) {
                ssize_t n = ::pread(chip, buf.data(), std::min<unsigned long long>(buf.size(), size - at),
                                    static_cast<off_t>(base + at));
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[static_cast<size_t>(i)] != 0xFF) {
                        first = std::min(first, at + static_cast<unsigned long long>(i));
                        last = at + static_cast<unsigned long long>(i);
                    }
                }
                at += static_cast<unsigned long long>(n);
            }
            char text[256];
            std::snprintf(text, sizeof text,
                          "its image's %llu bytes are all there, but past its data length bytes 0x%llx to 0x%llx of "
                          "the partition are not erased flash",
                          length, first, last);
            words = first < size ? text : "";
        }
    }
    for (int fd : {chip, image}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return words;
}

}  // namespace

Finding judge_flash(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                    std::vector<PartitionState>& states)
{
    states.clear();
    auto table = table_of(have);
    auto oldTable = table_of(origin);
    std::vector<FisEntry> fis = fis_entries(have.fisDirectory);
    std::vector<FisEntry> oldFis = fis_entries(origin.fisDirectory);
    std::vector<std::string> notImage;
    std::vector<std::string> pastImage;
    std::vector<std::string> notBefore;
    std::vector<std::string> entries;
    std::set<std::string> recorded;  // partitions whose FIS entry records a new image
    for (size_t n = 0; n < have.partitionNames.size(); ++n) {
        const std::string& name = have.partitionNames[n];
        PartitionState st{name, static_cast<int>(n), "differs", false, false};
        auto it = std::find(origin.partitionNames.begin(), origin.partitionNames.end(), name);
        size_t k = static_cast<size_t>(it - origin.partitionNames.begin());
        bool known = it != origin.partitionNames.end();
        if (known) {
            st.moved = oldTable[k].first != table[n].first;
            st.resized = oldTable[k].second != table[n].second;
        }
        bool same = known && origin.partitions[k] == have.partitions[n] && !st.moved && !st.resized;
        if (name == "FIS directory") {
            st.state = same ? "unchanged" : "entries";
            states.push_back(st);
            continue;
        }
        const FisEntry* e = fis_entry(fis, name);
        const FisEntry* old = fis_entry(oldFis, name);
        bool entrySame = (e == nullptr && old == nullptr) || (e != nullptr && old != nullptr && e->bytes == old->bytes);
        std::string file = image_for(origin, name);
        if (!file.empty()) {
            std::string path = sb.host(s.patchDir + "/" + file);
            std::error_code ec;
            auto imageSize = fs::file_size(path, ec);
            bool holds = have.partitions[n] == image_digest(path, table[n].second);
            bool records = e != nullptr && e->base == table[n].first && e->size == table[n].second &&
                           !ec && e->length == imageSize;
            if (holds && records) {
                st.state = "image";
                recorded.insert(name);
            } else if (holds && same && entrySame) {
                st.state = "image";  // it held the image already and was left alone
            } else if (!holds) {
                std::string past = past_image(sb, path, table[n].first, table[n].second);
                (past.empty() ? notImage : pastImage).push_back(part_label(have, n) + (past.empty() ? "" : ": " + past));
            } else {
                entries.push_back("the FIS entry of " + name + " does not record its image");
            }
        } else if (same && entrySame) {
            st.state = "unchanged";
        } else if (!same) {
            notBefore.push_back(part_label(have, n));
        }  // else its entry differs, which the FIS directory's comparison says
        states.push_back(st);
    }
    if (have.partitionNames != origin.partitionNames) {
        return {kFlash, "the flash's partitions are " + join_list(have.partitionNames, 8) + ", before the run " +
                            join_list(origin.partitionNames, 8)};
    }
    if (!notImage.empty()) {
        return {kFlash, differ(notImage) + " from the patch's image"};
    }
    if (!pastImage.empty()) {
        return {kFlash, join_list(pastImage)};
    }
    if (!notBefore.empty()) {
        return {kFlash, differ(notBefore) + " from before the run"};
    }
    if (fis.size() != oldFis.size()) {
        return {kFis, "the FIS directory has " + std::to_string(fis.size()) + " entries, before the run " +
                          std::to_string(oldFis.size())};
    }
    for (size_t i = 0; i < fis.size(); ++i) {
        bool ok = fis[i].name == oldFis[i].name && (recorded.count(fis[i].name) != 0
                                                        ? kestsim::same_but_extent(fis[i].bytes, oldFis[i].bytes)
                                                        : fis[i].bytes == oldFis[i].bytes);
        if (!ok) {
            entries.push_back("the FIS entry of " + (oldFis[i].name.empty() ? "#" + std::to_string(i) : oldFis[i].name) +
                              " differs from before the run");
        }
    }
    size_t used = fis.size() * kestsim::kFisEntryBytes;
    if (have.fisDirectory.size() != origin.fisDirectory.size() ||
        have.fisDirectory.compare(used, std::string::npos, origin.fisDirectory, used, std::string::npos) != 0) {
        entries.push_back("the FIS directory past its entries differs from before the run");
    }
    if (!entries.empty()) {
        for (PartitionState& st : states) {
            st.state = st.name == "FIS directory" ? "differs" : st.state;
        }
        return {kFis, join_list(entries)};
    }
    if (have.outside != origin.outside) {
        return {kFlash, "the flash outside its partitions differs from before the run"};
    }
    return {};
}

}  // namespace sandbox::sweep
