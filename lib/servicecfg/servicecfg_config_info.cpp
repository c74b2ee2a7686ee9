/*
 * Reads and writes the string lists of a service's configuration, one list per flag. A flag is
 * looked up in kRows, which gives the JSON key, the object that holds it and the layer to write.
 * Reading takes the merged view of the layers; writing loads one layer alone, changes the key and
 * stores that layer whole. A read after a write can therefore still return a value from a higher
 * layer.
 */
#include <klib/service.h>

#include "servicecfg/servicecfg_internal.hpp"

namespace {

// Describes where one flag's list lives. The type matters to the setter alone, since the getter
// reads the merged object.
struct InfoRow {
    int flag;
    const char* key;
    const char* parent;  // null: top level
    int type;            // the file written
};

constexpr InfoRow kRows[] = {
    {SERVICECFG_VOLUME, "volume", "required_resource", SERVICECFG_OVERRIDE},
    {SERVICECFG_SHARE, "share", "required_resource", SERVICECFG_OVERRIDE},
    {SERVICECFG_CUSTOM, "custom", nullptr, SERVICECFG_RUNTIME},
    {SERVICECFG_UPSTART, "upstart", "init_job_map", SERVICECFG_OVERRIDE},
    {SERVICECFG_SYSV, "sysv", "init_job_map", SERVICECFG_OVERRIDE},
    {SERVICECFG_REQUIRED, "required_kestservice", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_CONFLICT, "conflict_kestservice", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_OVERRIDE},
    {SERVICECFG_REQUEST, "request_service", nullptr, SERVICECFG_OVERRIDE},
};

// Returns a pointer into the constant table, or null for an unknown flag, which both callers
// report as a bad argument.
const InfoRow* find_row(int flag)
{
    for (const InfoRow& r : kRows) {
        if (r.flag == flag) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

int servicecfg_config_info_get(const char* service, int flag, KLIBCSzList** list)
{
    const InfoRow* row = find_row(flag);
    if (service == nullptr || list == nullptr || *list == nullptr || row == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueJson merged(servicecfg_root_object_get(service));
    if (!merged) {
        return -1;
    }
    if (!json_object_is_type(merged.get(), json_type_object)) {
        KLIB_SET_ERR(KLIB_ERR_JSON);
        return -1;
    }
    json_object* parent = merged.get();
    if (row->parent != nullptr) {
        if (!json_object_object_get_ex(merged.get(), row->parent, &parent)) {
            // An absent parent means an empty result, not an error; the caller's list stays as it
            // was.
            return 0;
        }
        if (!json_object_is_type(parent, json_type_object)) {
            KLIB_SET_ERR(KLIB_ERR_JSON);
            return -1;
        }
    }
    // The helper returns a count, but here 0 means success, however many entries were added.
    return servicecfg_list_get_from_array(parent, row->key, list) < 0 ? -1 : 0;
}

int servicecfg_config_info_set(const char* service, int flag, const KLIBCSzList* list)
{
    const InfoRow* row = find_row(flag);
    if (service == nullptr || list == nullptr || row == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // The layer is loaded before the change because it is rewritten whole: its other keys must
    // survive.
    klib::UniqueJson root(servicecfg_root_object_get(service, row->type));
    if (!root) {
        KLOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        KLIB_SET_ERR(KLIB_ERR_JSON);
        return -1;
    }
    json_object* parent = root.get();
    if (row->parent != nullptr) {
        if (!json_object_object_get_ex(root.get(), row->parent, &parent) ||
            !json_object_is_type(parent, json_type_object)) {
            // A parent that is missing or of another type is replaced by a new object. The root
            // owns that object once it is added, so parent is only borrowed from here on.
            json_object_object_del(root.get(), row->parent);
            parent = json_object_new_object();
            if (parent == nullptr || json_object_object_add(root.get(), row->parent, parent) != 0) {
                KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
                return -1;
            }
        }
    }
    // An empty list removes the key and writes no array. For a top-level row, a merged read then
    // shows the value of a lower layer again.
    json_object_object_del(parent, row->key);
    if (list->count > 0) {
        json_object* array = json_object_new_array();
        if (array == nullptr) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
        for (int i = 0; i < list->count; ++i) {
            json_object* s = json_object_new_string(KLIBCSzListGet(list, i));
            if (s == nullptr || json_object_array_add(array, s) != 0) {
                // The array owns the strings added so far, but not the one that failed to go in,
                // which must be released by itself.
                json_object_put(s);
                json_object_put(array);
                KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
                return -1;
            }
        }
        if (json_object_object_add(parent, row->key, array) != 0) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
    }
    return servicecfg_root_object_set(service, root.get(), row->type);
}
