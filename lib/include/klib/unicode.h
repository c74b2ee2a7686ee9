// Unicode upper-casing and case-insensitive comparison (root locale).
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// Upper-cases UTF-8 `src` into `dest` when it fits (else stores ""). The
// upper-cased length in bytes, or -1.
int KLIBCUnicodeUtf8StrUpper(const char* src, char* dest, int size);
// Upper-cases UTF-16 `src` into *dest (capacity in code units), enlarging
// *dest with realloc when needed. The length in code units, or -1.
int KLIBCUnicodeUtf16StrUpper(const UChar* src, UChar** dest, int capacity);
// -1, 0 or 1; -2 on failure.
int KLIBCUnicodeUtf8StrCaseCmp(const char* a, const char* b);
// The process's root collator, or null (KLIB_ERR_OPEN).
UCollator* KLIBCUnicodeOpenCollator();
