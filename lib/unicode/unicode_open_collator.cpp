/*
 * Opens the collator on first use and returns the same one afterwards, so callers must not close
 * it.
 */
#include <klib/unicode.h>

#include "core/log.hpp"

namespace {

UCollator* gCollator = nullptr;

}  // namespace

UCollator* KLIBCUnicodeOpenCollator()
{
    if (gCollator != nullptr) {
        return gCollator;
    }
    UErrorCode err = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &err);
    if (U_FAILURE(err) || c == nullptr) {
        if (c != nullptr) {
            ucol_close(c);
        }
        // A failed open is not remembered, so the next call tries again.
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return nullptr;
    }
    gCollator = c;
    return gCollator;
}
