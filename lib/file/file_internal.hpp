// Shared inside the key-value file modules and with the cluster library.
#pragma once

#include <cstdio>

#include <klib/list.h>

namespace klib::file {

// KLIBCFileGetKeys on a stream the caller opened (and checked) itself.
int get_keys(FILE* f, const KLIBCSzList* wanted, KLIBCSzHash** hash, const char* sep);

}  // namespace klib::file
