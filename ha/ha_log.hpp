// The cluster library's log lines: "[HA-<level>] <file>:<line>: " and the
// message, at the level's own syslog priority.
#pragma once

#include <syslog.h>

#include <ha/ha_log.h>

#include "core/log.hpp"

namespace ha {

constexpr const char* level_name(int priority)
{
    switch (priority) {
    case LOG_ERR:
        return "ERROR";
    case LOG_WARNING:
        return "WARN";
    case LOG_NOTICE:
        return "NOTICE";
    case LOG_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

}  // namespace ha

#define HA_LOG(pri, fmt, ...)                                                                                    \
    ::HALog((pri), "[HA-%s] %s:%d: " fmt, ::ha::level_name(pri), KLIB_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define HA_ERR(fmt, ...) HA_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define HA_INFO(fmt, ...) HA_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
