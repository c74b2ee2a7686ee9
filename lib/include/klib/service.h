// Service descriptions: one JSON file per service in three layers (the
// base description, the override file and the run-time file), the schema
// check of the base, enumeration, the merged view, list-valued and string
// keys, and the run state.
#pragma once

#include <json-c/json.h>

#include <klib/list.h>

// File types.
inline constexpr int SERVICECFG_BASE = 0;      // "/usr/kest/etc/kestservice.d/%s.cfg"
inline constexpr int SERVICECFG_OVERRIDE = 1;  // "/usr/kest/etc/kestservice.override/%s.cfg"
inline constexpr int SERVICECFG_RUNTIME = 2;   // "/run/kestservice/service/%s.cfg"

inline constexpr const char* SERVICECFG_BASE_DIR = "/usr/kest/etc/kestservice.d";
inline constexpr const char* SERVICECFG_ERROR_DIR = "/usr/kest/etc/kestservice.d/error";

// Config-info flags: each selects one list-valued key.
inline constexpr int SERVICECFG_VOLUME = 0x1;
inline constexpr int SERVICECFG_SHARE = 0x2;
inline constexpr int SERVICECFG_UPSTART = 0x4;
inline constexpr int SERVICECFG_SYSV = 0x8;
inline constexpr int SERVICECFG_REQUIRED = 0x10;
inline constexpr int SERVICECFG_CONFLICT = 0x20;
inline constexpr int SERVICECFG_FIREWALL = 0x40;
inline constexpr int SERVICECFG_CUSTOM = 0x80;
inline constexpr int SERVICECFG_REQUEST = 0x100;

// Run states.
inline constexpr int SERVICE_ENABLED = 1;
inline constexpr int SERVICE_DISABLED = 2;
inline constexpr int SERVICE_PAUSED = 3;

// The path of one file of `service`. 0, or -1 (KLIB_ERR_BAD_ARGUMENT for a
// bad type, a missing argument or a path that does not fit).
int servicecfg_config_path_get(int type, const char* service, char* buf, int size);
// Checks a base description against its schema. 0 valid, -1 invalid
// (KLIB_ERR_JSON) or unreadable (KLIB_ERR_NO_ENTRY, KLIB_ERR_SYSTEM).
int servicecfg_validate(const char* path);
// Appends the full path of every valid base description to *list; invalid
// ones are moved into the error directory. 0, or -1.
int servicecfg_enum(KLIBCSzList** list);
// Appends the name of every service with a valid base description. 0, or -1.
int service_enum(KLIBCSzList** list);
// The parsed object of one file (caller releases it with json_object_put),
// or null. A missing or unparsable override or run-time file reads as an
// empty object; one whose top level is not an object is deleted.
json_object* servicecfg_root_object_get(const char* service, int type);
// The merged view: the base with the override's, then the run-time file's
// top-level members in place of the base's. Null when the base is unusable.
json_object* servicecfg_root_object_get(const char* service);
// Writes one file of `service` through a temporary file and rename (mode
// 0644). 0, or -1 (KLIB_ERR_OPEN, KLIB_ERR_WRITE, KLIB_ERR_RENAME) with the
// old file in place and no temporary file left.
int servicecfg_root_object_set(const char* service, json_object* obj, int type);
// Appends the string elements of the array `key` of `obj` not yet in *list.
// The list's count; 0 when the key is absent or not an array.
int servicecfg_list_get_from_array(json_object* obj, const char* key, KLIBCSzList** list);
// Appends the strings of the config-info key `flag` of the merged view. 0,
// or -1 (KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_JSON).
int servicecfg_config_info_get(const char* service, int flag, KLIBCSzList** list);
// Replaces the config-info key `flag` in the override or run-time file by
// the list (an empty list removes the key). 0, or -1.
int servicecfg_config_info_set(const char* service, int flag, const KLIBCSzList* list);
// A string key of the merged view. 1 found (cut to size-1), 0 absent, -1.
int servicecfg_string_value_get(const char* service, const char* key, char* buf, int size);
// The run state (SERVICE_*) from auto_start and pause. 0, or -1.
int servicecfg_service_runkey_get(const char* service, int* state);
// 1 when the service's run state is enabled or paused, else 0.
int service_is_enabled(const char* service);
// 1 when the service's is_package is "yes", else 0.
int service_is_package(const char* service);
