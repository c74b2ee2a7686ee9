/*
 * Appends the strings of a JSON array to a list, leaving out entries already there and items of
 * other types.
 */
#include <klib/service.h>

#include "servicecfg/servicecfg_internal.hpp"

int servicecfg_list_get_from_array(json_object* obj, const char* key, KLIBCSzList** list)
{
    SERVICECFG_CHECK_ARG(nullptr != obj && nullptr != key && nullptr != list && nullptr != *list, -1);
    json_object* array = nullptr;
    // An absent key counts as an empty array, and the result is 0 even if the list already has
    // entries.
    if (!json_object_object_get_ex(obj, key, &array) || !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) {
            continue;
        }
        const char* s = json_object_get_string(item);
        if (KLIBCSzListFind(*list, s) < 0 && KLIBCSzListPush(list, s) < 0) {
            return -1;
        }
    }
    // Counts the whole list: with "a" already in it, the array ["a", "b", 5] adds "b" and returns
    // 2.
    return (*list)->count;
}
