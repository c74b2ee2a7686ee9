/*
 * Answers 1 only when the merged configuration holds is_package as exactly "yes"; absence, an
 * error or another spelling gives 0.
 */
#include <klib/service.h>

#include <cstring>

#include "servicecfg/servicecfg_internal.hpp"

int service_is_package(const char* service)
{
    SERVICECFG_CHECK_ARG(nullptr != service, 0);
    char value[32] = {};
    return servicecfg_string_value_get(service, "is_package", value, sizeof value) == 1 &&
                   std::strcmp(value, "yes") == 0
               ? 1
               : 0;
}
