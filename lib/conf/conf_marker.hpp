#pragma once

namespace klib::conf {

// A yes/no fact remembered by marker files under /tmp, so that later
// processes skip the configuration read: 1 or 0 from the markers when one
// exists, else from `key` of `file`, then the matching marker is created.
int marker_fact(const char* yesMarker, const char* noMarker, const char* file, const char* key);

}  // namespace klib::conf
