// Shared inside the cluster library: the node status parser, the key reader
// and the writers for the fixed names under /tmp.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace ha {

// Flag bits of the status text of one node status line.
int status_flags(std::string_view status);
// Host name -> flags of every line holding a ':' (the last line of a host
// wins).
std::map<std::string, int, std::less<>> parse_node_status(std::string_view text);
// Reads `key` of the key=value file `path` into `out` (1024 bytes at most).
// false when the file or the key is missing or the value does not fit.
bool conf_file_get(const char* path, const char* key, std::string& out);
// The same from a stream the caller opened.
bool conf_stream_get(FILE* f, const char* key, std::string& out);
// The key name of a conf type, "" when the type or index is not valid.
std::string conf_key_name(int type, int index);

// Whether `path` is this process's user's sole regular file (not a link,
// not a hard link): only such a file under the shared /tmp is the system's
// own.
bool is_own_regular(const char* path);
// Creates an empty marker that no planted link or foreign file can stand
// in for; whatever else is at the name is moved out of the way. 0, or -1.
int marker_create(const char* path);
// Sets `key` in the key=value file `path`, keeping the other lines of the
// file when it is this process's own (those whose key `keep` refuses are
// dropped), through a temporary file and rename; whatever else is at the
// name is moved out of the way first. 0, or -1.
int kv_file_set(const char* path, const char* key, const char* value, bool (*keep)(const char* key) = nullptr);

}  // namespace ha
