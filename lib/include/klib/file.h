// Key-value configuration files and the small file operations around them.
//
// Syntax: lines of key '=' value; a line starting with ';' or '#' is a
// comment; key and value are trimmed of blanks and of one pair of enclosing
// double quotes; the first occurrence of a key counts unless asked otherwise.
#pragma once

#include <cstddef>

#include <klib/list.h>

inline constexpr int KLIB_KV_LAST = 0x1;  // KLIBCFileGetKeyValue: the last occurrence decides

inline constexpr int KLIB_MATCH_PREFIX = 0x2;    // KLIBCFileLineMatch: name begins with pattern
inline constexpr int KLIB_MATCH_SUFFIX = 0x4;    // name ends with pattern
inline constexpr int KLIB_ENUM_DIRS = 0x40;      // KLIBCFileEnumDir: directories
inline constexpr int KLIB_ENUM_FILES = 0x80;     // regular files
inline constexpr int KLIB_MATCH_UPPER = 0x400;   // compare upper-cased copies

// Reads `key` into `buf`. The value's length plus one when found; 0 when the
// key is absent or has no value (KLIB_ERR_KEY_NOT_FOUND); -1 on failure
// (KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_OPEN, KLIB_ERR_BUFFER_TOO_SMALL). With no
// buffer and size 0 it tells the size needed. Never changes the file.
int KLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags);
// Sets `key` to `value`, keeping every other line, through an atomic
// rewrite (the file is created if missing). A link, FIFO or socket at the
// path, or another user's file in a directory that others may write to
// (such as /tmp), is never read or followed: it is replaced by a file
// holding the one entry. `format` takes key then value,
// "%s=%s\n" when null. 1, or -1 (KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_OPEN,
// KLIB_ERR_STAT, KLIB_ERR_WRITE, KLIB_ERR_RENAME) with the file unchanged.
int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
// 1 if the value equals `expected` ignoring ASCII case, 0 if not; `def` when
// the key is absent or empty; 0 on any failure.
int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int def);
// 1 if `line` carries `key`. Overwrites the '=' that ends the key field.
int KLIBCFileLineKeyMatch(char* line, const char* key);
// Appends the section names ("[name]" lines) to *list. The list's count, or -1.
int KLIBCFileEnumSection(const char* path, KLIBCSzList** list);
// Reads key/value pairs split at `sep` into *hash, all of them or only the
// `wanted` keys (first occurrence wins then). The hash's count, or -1.
int KLIBCFileGetKeys(const char* path, const KLIBCSzList* wanted, KLIBCSzHash** hash, const char* sep);
// Appends the names in `dir` that pass the kind and pattern flags. The
// list's count, or -1.
int KLIBCFileEnumDir(const char* dir, const char* pattern, KLIBCSzList** list, int flags);
// 1 if `name` matches `pattern` under `flags`, else 0.
int KLIBCFileLineMatch(const char* name, const char* pattern, int flags);
// Appends the file's lines in pieces of at most 1023 bytes. 0 at end of
// file, -1 otherwise.
int KLIBCFileReadLines(const char* path, KLIBCSzList** list);
// 1 if `path` names a regular file (links followed).
int KLIBCFileIsRegular(const char* path);
// Creates an empty file (mode 0644 at most) unless the caller's own regular
// file is there. Never follows a link and never takes over what another user
// put at the name: 0 when the caller's regular file is there afterwards, else
// -1 with that thing unchanged.
int KLIBCFileTouch(const char* path);
// The run's private work directory: made on first use with an unpredictable
// name under /run (or /tmp), a real directory owned by root and closed to
// everyone else, removed with its files when the process ends. Work files
// live there instead of at fixed names in the shared /tmp. The path, or null
// (KLIB_ERR_MKDIR).
const char* KLIBCFileWorkDir();
// "<work dir>/<name>" into `buf`. 0, or -1 (KLIB_ERR_BAD_ARGUMENT for a name
// with a '/', KLIB_ERR_MKDIR, KLIB_ERR_BUFFER_TOO_SMALL: never a cut path).
int KLIBCFileWorkPath(const char* name, char* buf, size_t size);
