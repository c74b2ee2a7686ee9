// Disks and the system partition.
#pragma once

#include <cstddef>

// The device of the system partition into `buf`. 0, or -1.
int KLIBCDiskSysDevicePathGet(char* buf, size_t size);
