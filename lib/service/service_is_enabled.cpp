/*
 * Answers 1 for an enabled or paused service and 0 otherwise, also when the state cannot be read.
 */
#include <klib/service.h>

#include "servicecfg/servicecfg_internal.hpp"

int service_is_enabled(const char* service)
{
    SERVICECFG_CHECK_ARG(nullptr != service, 0);
    int state = 0;
    if (servicecfg_service_runkey_get(service, &state) != 0) {
        return 0;
    }
    return state == SERVICE_ENABLED || state == SERVICE_PAUSED ? 1 : 0;
}
