// Service description files: the schema check, and the list reader over
// whatever object the file holds.
#include <string>

#include <klib/list.h>
#include <klib/service.h>

#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::put("svc.cfg", input);
    int valid = servicecfg_validate(path.c_str());

    json_object* root = json_object_from_file(path.c_str());
    if (root == nullptr) {
        if (valid == 0) {
            __builtin_trap();  // accepted a file json-c cannot read
        }
        return 0;
    }
    KLIBCSzList* list = KLIBCSzListAlloc(512);
    if (list != nullptr && json_object_is_type(root, json_type_object)) {
        for (const char* key : {"custom", "upstart", "required_kestservice", "request_service", "auto_start"}) {
            int before = list->count;
            int n = servicecfg_list_get_from_array(root, key, &list);
            if (n != 0 && n < before) {
                __builtin_trap();
            }
        }
        json_object* map = nullptr;
        if (valid == 0 && (!json_object_object_get_ex(root, "init_job_map", &map) ||
                           !json_object_is_type(map, json_type_object))) {
            __builtin_trap();  // a valid description always has its job map
        }
    }
    KLIBCSzListFree(list);
    json_object_put(root);
    return 0;
}
