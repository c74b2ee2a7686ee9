/*
 * Loads a service's configuration, either one layer or the merged view. The form without a type
 * starts from the base layer and lays override and then runtime over it, so runtime wins. The base
 * file must exist and pass servicecfg_validate, while the other layers may be missing. Both forms
 * return a reference that the caller must put.
 */
#include <klib/file.h>
#include <klib/service.h>

#include <unistd.h>

#include "servicecfg/servicecfg_internal.hpp"

json_object* servicecfg_root_object_get(const char* service, int type)
{
    SERVICECFG_CHECK_ARG(nullptr != service, nullptr);
    char path[4096];
    if (servicecfg_config_path_get(type, service, path, sizeof path) != 0) {
        KLOG("Fail to get config for service [%s]", service);
        return nullptr;
    }
    bool exists = KLIBCFileIsRegular(path) == 1;
    if (type == SERVICECFG_BASE && !exists) {
        KLOG("service config for service [%s] is not exist", service);
        return nullptr;
    }
    // An absent or unparsable file becomes an empty object. In the base layer an unparsable file
    // still fails, as servicecfg_validate parses it again below.
    klib::UniqueJson obj(exists ? json_object_from_file(path) : nullptr);
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            KLOG("Failed to create json object for service [%s]", service);
            return nullptr;
        }
    }
    if (type == SERVICECFG_BASE) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            KLOG("Incorrect object format on service [%s]", service);
            return nullptr;
        }
        if (servicecfg_validate(path) != 0) {
            KLOG("Failed to validate service file [%s]", path);
            return nullptr;
        }
        return obj.release();
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        // Removing the file lets the next load start from an empty object.
        KLOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service, type, path);
        (void)::unlink(path);
        return nullptr;
    }
    return obj.release();
}

json_object* servicecfg_root_object_get(const char* service)
{
    SERVICECFG_CHECK_ARG(nullptr != service, nullptr);
    klib::UniqueJson base(servicecfg_root_object_get(service, SERVICECFG_BASE));
    if (!base) {
        return nullptr;
    }
    for (int type : {SERVICECFG_OVERRIDE, SERVICECFG_RUNTIME}) {
        klib::UniqueJson layer(servicecfg_root_object_get(service, type));
        if (!layer) {
            continue;
        }
        // Keys are replaced whole, not merged inside: base {"a":{"x":1,"y":2}} under a layer
        // {"a":{"x":3}} gives {"a":{"x":3}}.
        json_object_object_foreach(layer.get(), key, value)
        {
            json_object_object_del(base.get(), key);
            // The layer drops its values when it goes out of scope, so base needs a reference of
            // its own.
            json_object_object_add(base.get(), key, json_object_get(value));
        }
    }
    return base.release();
}
