/*
 * Copies one top-level string of the merged configuration; returns 1 when found, 0 when absent and
 * -1 on failure.
 */
#include <klib/service.h>

#include <cstdio>

#include "servicecfg/servicecfg_internal.hpp"

int servicecfg_string_value_get(const char* service, const char* key, char* buf, int size)
{
    if (service == nullptr || key == nullptr || buf == nullptr || size <= 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueJson merged(servicecfg_root_object_get(service));
    if (!merged) {
        return -1;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(merged.get(), key, &value)) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        KLIB_SET_ERR(KLIB_ERR_JSON);
        return -1;
    }
    // The string belongs to merged, so it is copied out; a longer value is cut to size - 1 bytes
    // and still returns 1.
    std::snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(value));
    return 1;
}
