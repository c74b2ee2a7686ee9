// The full-volume check (-p): whether anything on this appliance blocks the
// upgrade or deserves a note, for the front end, in the user's language.
#pragma once

#include <cstddef>

// The full-volume check (-p). Its result.
int CheckPackageSizeFullVolume();
// Puts `arg` in place of the first "%s" of a text from the patch's strings
// file and copies every other character as it stands, cut to `size`. The
// length written.
size_t UPDTFormatText(char* out, size_t size, const char* text, const char* arg);
