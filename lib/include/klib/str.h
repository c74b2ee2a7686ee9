// Tokenising and trimming of NUL-terminated byte strings.
#pragma once

#include <klib/list.h>

// The next non-empty field of *cursor cut at any of `delims` (the delimiter
// is overwritten by NUL), or null when the string is used up.
char* KLIBCStrSepNonEmpty(char** cursor, const char* delims);
// Pushes every non-empty field of a copy of `str` onto *list. The number
// pushed, or -1.
int KLIBCStrTok(const char* str, const char* delims, KLIBCSzList** list);
// Drops blanks (space, tab, CR, LF) at both ends, then one pair of enclosing
// double quotes. Writes to `dest`, or in place when `dest` is null or `str`.
// The result's length, or -1.
int KLIBCStrTrimSpace(char* str, char* dest);
