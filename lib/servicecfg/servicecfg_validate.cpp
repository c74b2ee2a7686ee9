/*
 * Checks a service description file against the table kSchema. The file is parsed once, then
 * check_row tests one row after another, and the first failure ends the check with KLIB_ERR_JSON.
 * Keys that the table does not list are ignored. Nothing is changed on disk: servicecfg_enum moves
 * rejected files itself, and servicecfg_root_object_get refuses to load them as a base layer.
 */
#include <klib/service.h>

#include <unistd.h>

#include <cerrno>

#include "servicecfg/servicecfg_internal.hpp"

namespace {

// One rule: the key, the object it sits in and the type it must have. The required mark covers the
// parent too: with the parent absent, a required key fails and an optional one passes.
struct Row {
    const char* key;
    const char* parent;  // null: top level
    json_type type;
    bool required;
};

// init_job_map has a row of its own, while required_resource is checked only through the rows that
// name it as parent.
constexpr Row kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_kestservice", nullptr, json_type_array, false},
    {"conflict_kestservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Finds the row's parent, then its key, then tests the value. With {"init_job_map":{"upstart":[]}}
// the upstart row finds both parent and key, and the type is right, but the empty array fails.
bool check_row(json_object* root, const Row& row)
{
    json_object* parent = root;
    const char* parentName = row.parent != nullptr ? row.parent : "";
    if (row.parent != nullptr) {
        if (!json_object_is_type(root, json_type_object)) {
            KLOG("[%s] is not a json type object", "");
            return false;
        }
        if (!json_object_object_get_ex(root, row.parent, &parent)) {
            if (!row.required) {
                return true;
            }
            KLOG("required object [%s] is not exist", parentName);
            return false;
        }
    }
    // Catches a root that is not an object for top-level rows, and a parent of the wrong type for
    // nested ones, even when the key is optional.
    if (!json_object_is_type(parent, json_type_object)) {
        KLOG("[%s] is not a json type object", parentName);
        return false;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(parent, row.key, &value)) {
        if (!row.required) {
            return true;
        }
        KLOG("required key [%s] not exist", row.key);
        return false;
    }
    // A JSON null counts as present, so it fails here even for an optional key.
    if (!json_object_is_type(value, row.type)) {
        KLOG("[%s] json type is not correct", row.key);
        return false;
    }
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        KLOG("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

}  // namespace

int servicecfg_validate(const char* path)
{
    if (path == nullptr) {
        KLOG("Bad Parameters.");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (::access(path, R_OK) != 0) {
        // errno still comes from access; a call placed before this line could change it and so the
        // error reported.
        KLIB_SET_ERR(errno == ENOENT ? KLIB_ERR_NO_ENTRY : KLIB_ERR_SYSTEM);
        return -1;
    }
    klib::UniqueJson root(json_object_from_file(path));
    if (!root) {
        KLOG("[%s] is not a json format file.", path);
        KLIB_SET_ERR(KLIB_ERR_JSON);
        return -1;
    }
    for (const Row& row : kSchema) {
        if (!check_row(root.get(), row)) {
            KLOG("[%s] CheckFromat failed", path);
            KLIB_SET_ERR(KLIB_ERR_JSON);
            return -1;
        }
    }
    return 0;
}
