// The record's files as text: each file that says what to do ends with a
// digest of its own content and is believed only when it checks; the mark
// and the pointer are lines of their own kinds, and the identities they
// carry are digests of the files that name a system and a patch. The one
// reader and writer of that text; the record itself (updater_record.cpp)
// reads and writes the files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updt::record {

inline constexpr const char* kMarkHeader = "kest-update-record 3";
// The records of the updater before this one: their files carry no digest.
inline constexpr const char* kLegacyMarkHeader = "kest-update-record 2";
inline constexpr const char* kDigestTag = "kest-record-digest ";
// The pointer of the updater before this one had no line for the medium.
inline constexpr const char* kLegacyPointerHeader = "kest-update-record-at 1";
inline constexpr const char* kPointerHeader = "kest-update-record-at 2";

// `content` (ended with a line feed) followed by the line that proves it.
// Empty when no digest can be made: nothing unproven is ever written.
std::string seal(std::string content);
// The content of a sealed `text`; nothing when it does not prove itself. A
// legacy record's file may carry no digest line at all.
std::optional<std::string> unseal(const std::string& text, bool legacy);
// The lines of `text`, empty ones left out.
std::vector<std::string> split_lines(const std::string& text);
// A digest of the files (path, name), each name hashed before its content;
// empty when one of the first `required` cannot be read.
std::string identity_of(const std::vector<std::pair<std::string, std::string>>& files, size_t required);

}  // namespace updt::record
