// Diagnostics shared by every module: the module name taken from the source
// file, the system log prefixes, and the last-error shorthands.
#pragma once

#include <syslog.h>

#include <klib/error.h>

namespace klib::detail {

struct ModuleName {
    char text[64]{};
};

// "lib/file/file_get_key_value.cpp" -> "file_get_key_value"
consteval ModuleName module_from_path(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    const char* end = base;
    const char* dot = nullptr;
    for (; *end != '\0'; ++end) {
        if (*end == '.') {
            dot = end;
        }
    }
    if (dot != nullptr && dot != base) {
        end = dot;
    }
    ModuleName out;
    unsigned n = 0;
    for (const char* p = base; p != end && n + 1 < sizeof out.text; ++p) {
        out.text[n++] = *p;
    }
    return out;
}

}  // namespace klib::detail

#define KLIB_MODULE                                                                    \
    ([]() -> const char* {                                                             \
        static constexpr ::klib::detail::ModuleName kModule =                          \
            ::klib::detail::module_from_path(__FILE__);                                \
        return kModule.text;                                                           \
    }())

// "%s:%d message" at LOG_ERR, the prefix of every diagnostic line.
#define KLOG(fmt, ...) ::syslog(LOG_ERR, "%s:%d " fmt, KLIB_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_PRI(pri, fmt, ...) \
    ::syslog((pri), "%s:%d " fmt, KLIB_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// "%s:%d(%s) message": file, line and the function named in the text.
#define KLOG_AT(fn, fmt, ...) \
    ::syslog(LOG_ERR, "%s:%d(%s) " fmt, KLIB_MODULE, __LINE__, fn __VA_OPT__(, ) __VA_ARGS__)
// The boot image code names the function instead of the file.
#define KLOG_FN(fmt, ...) ::syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define KLIB_SET_ERR(code) ::KLIBCLastErrorSet((code), KLIB_MODULE, __LINE__)

// Appended to a line that reports a failed library call.
#define KLIB_ERR_FMT "[0x%04X %s:%d]"
#define KLIB_ERR_ARGS ::KLIBCLastErrorCode(), ::KLIBCLastErrorFileText(), ::KLIBCLastErrorLine()
