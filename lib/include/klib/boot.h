// The boot device lock: a System V semaphore that serialises the programs
// that mount the disk boot partition, and the mount itself.
#pragma once

inline constexpr int KEST_BOOT_SEM_KEY = 0x47614674;
inline constexpr const char* KEST_BOOT_DEVICE = "/dev/kestboot2";
inline constexpr const char* KEST_BOOT_MOUNT = "/tmp/bootmnt";
inline constexpr const char* KEST_INSTALL_FLAG = "/proc/sys/kernel/kest_install_flag";

// Whether the appliance boots from disk boot partitions: never on this platform.
int KESTBootPartitionsExist();
// 1 with the semaphore's identifier, 0 on failure.
int KESTBootSemGet(int* semid);
int KESTBootLockWait();
int KESTBootLockSignal();
int KESTBootLockRelease();
// 0 when `device` is mounted at `mountPoint`, -1 otherwise.
int KESTBootDeviceMount(const char* device, const char* mountPoint);
// mode 1: take the lock and mount (0, or -1 with nothing held); otherwise
// unmount and give the lock back (always 0).
int KESTBootPartitionLock(const char* device, int mode);
int KESTBootUnlockPartition();
int KESTBootLockPartition();
