// What the judge compares, in digests: an entry's content (size and CRC
// "123:456", "dir" or "link:TARGET"), its mode in octal, its owner and,
// when it has any, its extended attributes by name, size and CRC:
// "123:456 100644 0:0", "123:456 100755 0:0 xattr:security.capability=20:789";
// and the flash's bytes by size and CRC.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace sandbox::sweep {

// Every entry below the host directory `root`, with its digest; `skip`
// names relative paths whose subtree is left out.
std::map<std::string, std::string> tree(const std::string& root, const std::set<std::string>& skip = {});
// The digest tree() gives the entry at host path `path` (itself, not below
// it): content, mode, owner and extended attributes; "?" when it cannot be
// read.
std::string entry_digest(const std::string& path);
// The content of a digest, without its mode, owner and extended attributes
// ("123:456", "dir").
std::string content_of(const std::string& digest);
// Its mode and owner in words, with its extended attributes' names when it
// has any: "mode 0644, owner 0:0", "mode 0755, owner 0:0, extended
// attributes security.capability".
std::string meta_words(const std::string& digest);
// Whether a digest is that of an entry the update makes: root's, writable
// by root alone, with no extended attribute.
bool made_by_update(const std::string& digest);

// Size and CRC-32 of `length` bytes of `fd` from `offset` (fewer at its end),
// then of `pad` bytes of 0xFF.
std::string stream_digest(int fd, off_t offset, size_t length, size_t pad = 0);
// The digest a partition of `size` bytes has when it holds the file at
// `path` followed by erased flash; "?" when it cannot.
std::string image_digest(const std::string& path, size_t size);
// The regular file at `path` opened for reading, or -1. Never through a
// link at its name, never a device or FIFO: what the judge reads is the
// appliance's, and a link there could name a device of this machine's that
// acts when opened (a watchdog arms).
int open_plain(const std::string& path);

}  // namespace sandbox::sweep
