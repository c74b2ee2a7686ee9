// The cluster library's log writer, under everything else in the library.
#pragma once

// Writes one line to the system log at `priority` (facility user, with the
// pid), after openlog with no identity.
void HALog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
