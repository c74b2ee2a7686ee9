/*
 * Looks up a key in a key=value file and copies its trimmed value to the caller's buffer. A line
 * must pass a cheap substring test and then an exact key match on a scratch copy before the line
 * itself is split. The result is the value's length plus one for the terminator, 0 when no value
 * is found and -1 on failure.
 */
#include <klib/file.h>
#include <klib/str.h>

#include <cstring>

#include "core/io.hpp"
#include "core/log.hpp"

int KLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags)
{
    // A null buffer is accepted only with size 0, which asks for the needed size without a copy.
    if (flags < 0 || path == nullptr || key == nullptr || (buf == nullptr && size != 0) || size < 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueFile f(::fopen(path, "re"));
    if (!f) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    klib::UniqueMalloc<char> line;
    klib::UniqueMalloc<char> probe;
    size_t cap = 0;
    size_t probeCap = 0;
    int result = 0;
    char* out = buf;
    while (klib::io::read_line(f.get(), line, cap) >= 0) {
        // Trimming only removes bytes, so a line that does not hold the key
        // anywhere cannot carry it.
        if (*key != '\0' && std::strstr(line.get(), key) == nullptr) {
            continue;
        }
        // The match test cuts its line, so it works on a copy.
        size_t len = std::strlen(line.get()) + 1;
        if (probeCap < len) {
            probe.reset(static_cast<char*>(std::malloc(len)));
            if (probe.get() == nullptr) {
                // reset() has already dropped the old block, so the recorded capacity must go too,
                // or the next line would be copied to null.
                probeCap = 0;
                continue;
            }
            probeCap = len;
        }
        std::memcpy(probe.get(), line.get(), len);
        if (KLIBCFileLineKeyMatch(probe.get(), key) == 0) {
            continue;
        }
        char* cursor = line.get();
        (void)KLIBCStrSepNonEmpty(&cursor, "=");
        // The rest is split at the newline, not at '=', so "a=b=c" yields "b=c".
        char* value = KLIBCStrSepNonEmpty(&cursor, "\n");
        if (value == nullptr) {
            out = nullptr;
        } else {
            int n = KLIBCStrTrimSpace(value, nullptr);
            // For "port = 8080" n is 4 and the result 5: a size of 5 takes the value, while a size
            // of 4 skips the copy and fails after the loop.
            result = n + 1;
            if (out != nullptr && size >= result) {
                std::memcpy(out, value, static_cast<size_t>(result));
            }
        }
        // Without KLIB_KV_LAST the first matching line ends the search; with it, the last match
        // that has a value sets the result.
        if ((flags & KLIB_KV_LAST) == 0) {
            break;
        }
    }
    f.reset();
    if (out != nullptr && result > size) {
        KLIB_SET_ERR(KLIB_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        KLIB_SET_ERR(KLIB_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return result;
}
