// The appliance description of kest-rehearse: a small text file, one
// setting per line ("key value..."), "#" starting a comment. See
// sim/gate/appliances/mtd.appliance for every key, explained.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rehearse {

struct PartitionSpec {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;  // bytes of image data, as the FIS entry records them
    uint32_t seed = 0;    // of the pseudo-random content of those bytes
    int line = 0;
};

// A file of the eMMC boot partition: pseudo-random bytes, or the content
// of a file on this machine (`from`, an absolute path).
struct BootFileSpec {
    std::string name;
    size_t size = 0;
    uint32_t seed = 0;
    std::string from;
};

struct VolumeSpec {
    std::string path;
    size_t size = 0;
    std::optional<size_t> free;  // free space once the patch is unpacked on it
    int line = 0;                // 0: the default upgrade volume
};

// A file a volume holds before the upgrade, of pseudo-random content.
struct FileSpec {
    std::string path;
    size_t size = 0;
    uint32_t seed = 0;
};

struct ApplianceSpec {
    std::string file;
    std::string unique = "kestrel_arm64_ks918";
    // The installed /etc.defaults/VERSION, key by key.
    std::map<std::string, std::string> version = {{"majorversion", "6"},     {"minorversion", "2"},
                                                  {"buildphase", "0"},       {"productversion", "6.2"},
                                                  {"buildnumber", "7400"}};
    bool emmc = false;
    size_t emmcSize = size_t{8} << 20;
    std::vector<BootFileSpec> bootFiles;
    bool bootFilesGiven = false;  // stated by the description, not the defaults
    uint32_t eraseSize = 64 * 1024;
    bool locked = true;
    std::vector<PartitionSpec> partitions;
    size_t systemSize = size_t{64} << 20;
    bool raid = true;
    std::vector<VolumeSpec> volumes;
    std::vector<FileSpec> files;
    std::string cluster = "none";  // none, active or passive
    // A patch directory whose system files an earlier update left as the
    // recover patch (/.kest/patch); "" for none.
    std::string recoverFrom;
};

// Reads the description at `path`. False with `error` ("FILE:LINE: what",
// or "FILE: what") when it cannot be read or describes what no appliance
// can be.
bool read_appliance(const std::string& path, ApplianceSpec& spec, std::string& error);

// A size as descriptions write it: decimal or 0x hexadecimal, with an
// optional K, M or G (binary). False when it is none.
bool size_of(const std::string& text, unsigned long long& value);

}  // namespace rehearse
