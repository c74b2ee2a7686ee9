/*
 * Keeps the latest error code and the place that recorded it, one record per thread, so threads do
 * not overwrite each other's errors.
 */
#include <klib/error.h>

namespace {

struct LastError {
    // Only the pointer is stored, so the text must outlive the record; KLIB_SET_ERR passes a
    // static array.
    const char* module = nullptr;
    int line = 0;
    uint32_t code = 0;
};

thread_local LastError tlsLastError;

}  // namespace

void KLIBCLastErrorSet(uint32_t code, const char* module, int line)
{
    tlsLastError.code = code;
    tlsLastError.module = module;
    tlsLastError.line = line;
}

uint32_t KLIBCLastErrorCode()
{
    return tlsLastError.code;
}

const char* KLIBCLastErrorFile()
{
    return tlsLastError.module;
}

const char* KLIBCLastErrorFileText()
{
    return tlsLastError.module != nullptr ? tlsLastError.module : "";
}

int KLIBCLastErrorLine()
{
    return tlsLastError.line;
}
