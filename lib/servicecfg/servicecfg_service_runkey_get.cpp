/*
 * Derives a service's state from auto_start and pause, compared without regard to case.
 */
#include <klib/service.h>

#include <strings.h>

#include "servicecfg/servicecfg_internal.hpp"

int servicecfg_service_runkey_get(const char* service, int* state)
{
    if (service == nullptr || state == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Six bytes hold "pause", the longest value compared, with its terminator.
    char autoStart[6] = {};
    char pause[6] = {};
    // auto_start must be present; pause may be missing, which leaves its buffer empty, so
    // auto_start "yes" alone gives enabled.
    if (servicecfg_string_value_get(service, "auto_start", autoStart, sizeof autoStart) != 1 ||
        servicecfg_string_value_get(service, "pause", pause, sizeof pause) < 0) {
        return -1;
    }
    if (::strcasecmp(autoStart, "yes") == 0) {
        *state = ::strcasecmp(pause, "yes") == 0 ? SERVICE_PAUSED : SERVICE_ENABLED;
    } else if (::strcasecmp(autoStart, "no") == 0) {
        *state = SERVICE_DISABLED;
    } else if (::strcasecmp(autoStart, "pause") == 0) {
        *state = SERVICE_PAUSED;
    } else {
        KLIB_SET_ERR(KLIB_ERR_JSON);
        return -1;
    }
    return 0;
}
