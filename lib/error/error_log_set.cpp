/*
 * Appends a text and a newline to a file, creating it if missing, then flushes the stream and
 * syncs the descriptor.
 */
#include <unistd.h>

#include <cstdio>

#include "core/log.hpp"
#include "core/unique.hpp"

int KLIBCErrorLogSet(const char* path, const char* text)
{
    if (path == nullptr || text == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Append mode puts the output at the file's current end, and "e" keeps the descriptor out of
    // executed programs.
    klib::UniqueFile f(::fopen(path, "a+e"));
    if (!f) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    if (::fprintf(f.get(), "%s", text) < 0 || ::fprintf(f.get(), "\n") < 0) {
        KLIB_SET_ERR(KLIB_ERR_WRITE);
        return -1;
    }
    ::fflush(f.get());
    ::fsync(::fileno(f.get()));
    return 0;
}
