/*
 * Reads a line with fgets through retry3, where a null result, which end of file also gives,
 * counts as failure.
 */
#include <klib/proc.h>

#include "core/log.hpp"
#include "proc/proc_retry_io.hpp"

char* KLIBCProcFgets(char* buf, int size, FILE* stream)
{
    if (buf == nullptr || size <= 0 || stream == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    return klib::proc::retry3([&] { return std::fgets(buf, size, stream); }, [](char* r) { return r == nullptr; });
}
