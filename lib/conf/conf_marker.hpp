#pragma once

namespace klib::conf {

// A marker counts only as root's sole regular file, never through a link:
// anything else at the name (a hard link to a root file included) may have
// been put there by another user.
bool trusted_marker(const char* path);

// A yes/no fact remembered by marker files under /tmp, so that later
// processes skip the configuration read: 1 or 0 from the markers when a
// trusted one exists, else from `key` of `file`, then the matching marker is
// created (exclusively, never through a link).
int marker_fact(const char* yesMarker, const char* noMarker, const char* file, const char* key);

}  // namespace klib::conf
