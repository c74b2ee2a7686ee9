#include "judge/compare.hpp"

#include <klib/cksum.h>

#include "base/text.hpp"
#include "judge/digest.hpp"

namespace sandbox::sweep {

using kestsim::join_list;

std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip,
                                   const std::function<bool(const std::string&, const std::string&,
                                                            const std::string&)>& same)
{
    std::vector<std::string> out;
    for (const auto& [name, d] : want) {
        auto it = have.find(name);
        if (it == have.end()) {
            out.push_back("- " + name);
        } else if (!(same ? same(name, d, it->second) : it->second == d) && !(skip && skip(name))) {
            out.push_back("~ " + name);
        }
    }
    for (const auto& [name, d] : have) {
        if (want.count(name) == 0) {
            out.push_back("+ " + name);
        }
    }
    return out;
}

std::vector<std::string> described_diff(const std::map<std::string, std::string>& want,
                                        const std::map<std::string, std::string>& have,
                                        const std::function<bool(const std::string&)>& skip,
                                        const std::function<bool(const std::string&, const std::string&,
                                                                 const std::string&)>& same)
{
    std::vector<std::string> out = tree_diff(want, have, skip, same);
    for (std::string& line : out) {
        if (line[0] != '~') {
            continue;
        }
        const std::string& was = want.at(line.substr(2));
        const std::string& is = have.at(line.substr(2));
        line += content_of(was) != content_of(is) ? " (content)"
                                                   : " (" + meta_words(is) + ", was " + meta_words(was) + ")";
    }
    return out;
}

Finding same_as(const Snapshot& want, const Snapshot& have, bool sampled)
{
    std::vector<std::string> flash;
    for (size_t n = 0; n < want.partitions.size(); ++n) {
        if (n >= have.partitions.size() || want.partitions[n] != have.partitions[n]) {
            flash.push_back(part_label(want, n));
        }
    }
    if (want.geometry != have.geometry) {
        flash.push_back("the partition table");
    }
    if (want.outside != have.outside) {
        flash.push_back("the flash outside the partitions");
    }
    if (!flash.empty()) {
        return {kFlash, differ(flash)};
    }
    auto sums = [sampled](const std::string& rel) { return sampled && base_name(rel) == KLIB_CKSUM_LIST; };
    struct Part {
        const char* failure;
        const char* what;
        const std::map<std::string, std::string>& want;
        const std::map<std::string, std::string>& have;
    };
    for (const Part& p : {Part{kEmmc, "the eMMC boot files", want.emmc, have.emmc},
                          Part{kPatch, "the patch directory", want.patch, have.patch},
                          Part{kVolume, "the upgrade volume", want.volume, have.volume},
                          Part{kBackup, "kestb@ckup", want.bootBackup, have.bootBackup},
                          Part{kRecover, "the recover patch (/.kest)", want.recover, have.recover}}) {
        if (auto d = described_diff(p.want, p.have, sums); !d.empty()) {
            return {p.failure, std::string(p.what) + " (" + join_list(d) + ")" + (d.size() == 1 ? " differs" : " differ")};
        }
    }
    if (want.hasBootBackup != have.hasBootBackup) {
        return {kBackup, std::string("kestb@ckup ") + (have.hasBootBackup ? "is left behind" : "is gone")};
    }
    return {};
}

std::string differ(const std::vector<std::string>& what)
{
    return join_list(what) + (what.size() == 1 ? " differs" : " differ");
}

std::string part_label(const Snapshot& snap, size_t n)
{
    return "mtd" + std::to_string(n) + " (" + snap.partitionNames[n] + ")";
}

std::string base_name(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace sandbox::sweep
