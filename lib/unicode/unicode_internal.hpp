#pragma once

#include <unicode/utypes.h>

#include "core/unique.hpp"

namespace klib::unicode {

// UTF-8 -> UTF-16, upper-cased. Sets the error record and returns an empty
// holder on failure; `len` receives the length in code units.
UniqueMalloc<UChar> upper_utf16(const char* src, int& len);

}  // namespace klib::unicode
