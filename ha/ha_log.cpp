// The one writer of the library's log lines.
#include <syslog.h>

#include <cstdarg>

#include <ha/ha_log.h>

void HALog(int priority, const char* format, ...)
{
    ::openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list ap;
    va_start(ap, format);
    ::vsyslog(priority, format, ap);
    va_end(ap);
}
