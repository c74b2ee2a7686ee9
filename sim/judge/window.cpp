#include "judge/window.hpp"

#include <map>
#include <set>
#include <sstream>

#include "format/calls_log.hpp"

namespace sandbox::sweep {

namespace {

bool overlaps(uint64_t base1, uint64_t size1, uint64_t base2, uint64_t size2)
{
    return size1 > 0 && size2 > 0 && base1 < base2 + size2 && base2 < base1 + size1;
}

bool boots_from(const std::string& name)
{
    for (const char* image : kBootImages) {
        if (name == image) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Extent> extents_of(const std::string& geometry, const std::vector<std::string>& names)
{
    std::vector<Extent> out;
    std::istringstream lines(geometry);
    int number = 0;
    uint64_t base = 0;
    uint64_t size = 0;
    while (lines >> number >> base >> size) {
        std::string name = number >= 0 && static_cast<size_t>(number) < names.size() ? names[number] : "";
        out.push_back({name, number, base, size});
    }
    return out;
}

std::vector<Window> boot_windows(const std::string& flashCalls, const std::vector<Extent>& before)
{
    // Where each device lies as the run moves partitions.
    std::map<int, std::pair<uint64_t, uint64_t>> devices;
    for (const Extent& e : before) {
        devices[e.number] = {e.base, e.size};
    }
    std::map<std::string, size_t> reachedAt;  // image: the first erase that reached it
    std::vector<Window> out;
    std::vector<kestsim::FlashRequest> requests = kestsim::flash_requests(flashCalls);
    for (size_t k = 0; k < requests.size(); ++k) {
        const kestsim::FlashRequest& r = requests[k];
        std::istringstream words(r.line);
        std::string kind;
        std::string device;
        words >> kind >> device;
        if (kind == "geometry") {
            uint64_t off = 0;
            uint64_t size = 0;
            words >> off >> size;
            devices[std::stoi(device)] = {off, size};
        } else if (kind == "erase") {
            uint64_t start = 0;
            uint64_t length = 0;
            words >> start >> length;
            uint64_t at = devices[std::stoi(device)].first + start;
            for (const Extent& e : before) {
                if (boots_from(e.name) && overlaps(at, length, e.base, e.size)) {
                    reachedAt.emplace(e.name, k);
                }
            }
        } else if (kind == "fis") {
            std::string named = r.line.size() > 4 ? r.line.substr(4) : "";
            if (auto it = reachedAt.find(named); it != reachedAt.end()) {
                out.push_back({named, it->second + 1, k});
                reachedAt.erase(it);
            }
        }
    }
    // An image erased whose entry the run never rewrote: to the run's end.
    for (const auto& [name, at] : reachedAt) {
        out.push_back({name, at + 1, requests.empty() ? 0 : requests.size() - 1});
    }
    return out;
}

}  // namespace sandbox::sweep
