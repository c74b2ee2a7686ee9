/*
 * Reads key and value pairs from a stream into the caller's hash, either all of them or those
 * named in a wanted list. The wanted names are copied to a working list and struck off as they are
 * found, so reading stops once none is left. The public function checks its arguments, opens the
 * path and hands the stream to the same reader.
 */
#include <klib/file.h>
#include <klib/str.h>

#include <cstring>

#include "core/io.hpp"
#include "core/log.hpp"
#include "file/file_internal.hpp"

namespace {

struct ListHolder {
    KLIBCSzList* list;
    // KLIBCSzListOr gets the address of this pointer, so what is freed is whatever it holds when
    // the scope ends.
    ~ListHolder() { KLIBCSzListFree(list); }
};

}  // namespace

namespace klib::file {

int get_keys(FILE* f, const KLIBCSzList* wanted, KLIBCSzHash** hash, const char* sep)
{
    if (f == nullptr || hash == nullptr || *hash == nullptr || sep == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    ListHolder keys{KLIBCSzListAlloc(512)};
    if (keys.list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    // An empty wanted list means the same as a null one: every key is taken.
    bool filtered = wanted != nullptr && wanted->count > 0;
    if (filtered && KLIBCSzListOr(&keys.list, wanted, 0) == nullptr) {
        KLOG("KLIBCSzListOr() failed!! kesterr=[0x%04X]", KLIBCLastErrorCode());
        return -1;
    }
    klib::UniqueMalloc<char> line;
    size_t cap = 0;
    while (klib::io::read_line(f, line, cap) >= 0) {
        char* s = line.get();
        if (s[0] == ';' || s[0] == '#') {
            continue;
        }
        char* cursor = s;
        char* key = KLIBCStrSepNonEmpty(&cursor, sep);
        // A null cursor leaves nothing to take as a value, so the line is passed over.
        if (key == nullptr || cursor == nullptr) {
            continue;
        }
        char* value = cursor;
        KLIBCStrTrimSpace(key, nullptr);
        KLIBCStrTrimSpace(value, nullptr);
        if (*key == '\0') {
            continue;
        }
        if (!filtered) {
            if (KLIBCSzHashSetValue(hash, key, value) < 0) {
                // Pairs stored before the failure stay in the caller's hash.
                return -1;
            }
            continue;
        }
        int at = KLIBCSzListFind(keys.list, key);
        if (at < 0) {
            continue;
        }
        if (KLIBCSzHashSetValue(hash, key, value) < 0) {
            return -1;
        }
        // Striking the name off makes its first line win. With a and b wanted, the lines a=1, a=2,
        // b=3, c=4 store a=1 and b=3, and c is never read.
        KLIBCSzListRemove(keys.list, at);
        if (keys.list->count == 0) {
            break;
        }
    }
    // This is the hash's whole count, including entries it held before the call.
    return (*hash)->count;
}

}  // namespace klib::file

int KLIBCFileGetKeys(const char* path, const KLIBCSzList* wanted, KLIBCSzHash** hash, const char* sep)
{
    if (path == nullptr || hash == nullptr || *hash == nullptr || sep == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueFile f(::fopen(path, "re"));
    if (!f) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    return klib::file::get_keys(f.get(), wanted, hash, sep);
}
