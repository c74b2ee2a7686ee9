// Shared inside the key-value file modules and with the cluster library.
#pragma once

#include <cstdio>

#include <klib/list.h>

namespace klib {
class AtomicFile;
}

namespace klib::file {

// KLIBCFileSetKeyValue through `out`, a new version of `path` the caller
// may already have made (beside it, with room reserved); made here when it
// was not. A null `value` drops the key's lines instead. 1, or -1 with the
// error record set; `out` is spent either way.
int set_key_value(AtomicFile& out, const char* path, const char* key, const char* value, const char* format);

// KLIBCFileGetKeys on a stream the caller opened (and checked) itself.
int get_keys(FILE* f, const KLIBCSzList* wanted, KLIBCSzHash** hash, const char* sep);

}  // namespace klib::file
