/*
 * Serializes use of the boot partition between processes with one System V semaphore, and mounts
 * or unmounts the partition under it. KESTBootPartitionLock ties the two together: mode 1 takes
 * the semaphore and then mounts, any other mode unmounts and then releases. A successful mount
 * leaves the semaphore held, so it needs the matching release call later. The semaphore functions
 * return 1 for success, the mount and partition functions 0.
 */
#include <klib/boot.h>
#include <klib/proc.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "core/io.hpp"
#include "core/log.hpp"

namespace {

bool semop_one(int delta)
{
    int semid = 0;
    if (KESTBootSemGet(&semid) != 1) {
        ::syslog(LOG_ERR, "KESTBootSemGet fail\n");
        return false;
    }
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(delta);
    // The kernel reverts the change when the process exits, so a holder that dies does not leave
    // the others blocked.
    op.sem_flg = SEM_UNDO;
    if (klib::io::retry([&] { return ::semop(semid, &op, 1); }) != 0) {
        ::syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return false;
    }
    return true;
}

bool write_flag(const char* value, const char* what)
{
    klib::UniqueFd fd = klib::io::open_fd(KEST_INSTALL_FLAG, O_RDWR);
    if (!fd) {
        ::syslog(LOG_ERR, "%s(%d): failed to open %s", "boot/boot_lock", __LINE__, KEST_INSTALL_FLAG);
        return false;
    }
    if (::write(fd.get(), value, 1) != 1) {
        ::syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", "boot/boot_lock", __LINE__, what, KEST_INSTALL_FLAG);
        return false;
    }
    return true;
}

}  // namespace

int KESTBootPartitionsExist()
{
    // With 0 here the semaphore alone is the lock, and neither taking nor releasing it touches the
    // install flag.
    return 0;
}

int KESTBootSemGet(int* semid)
{
    // IPC_EXCL tells the creator from later users. Only the creator sets the value to 1, meaning
    // free; resetting an existing semaphore could let a second holder in.
    int id = ::semget(KEST_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (::semctl(id, 0, SETVAL, 1) != 0) {
            return 0;
        }
        *semid = id;
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    id = ::semget(KEST_BOOT_SEM_KEY, 1, 0666);
    if (id < 0) {
        return 0;
    }
    *semid = id;
    return 1;
}

int KESTBootLockWait()
{
    if (!semop_one(-1)) {
        ::syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (KESTBootPartitionsExist() == 0) {
        return 1;
    }
    if (!write_flag("1", "inc")) {
        KESTBootLockSignal();
        return 0;
    }
    return 1;
}

int KESTBootLockSignal()
{
    return semop_one(+1) ? 1 : 0;
}

int KESTBootLockRelease()
{
    int result = 1;
    // The flag is cleared before the semaphore is given back, else this 0 could overwrite the next
    // holder's 1.
    if (KESTBootPartitionsExist() != 0 && !write_flag("0", "dec")) {
        result = 0;
    }
    if (KESTBootLockSignal() == 0) {
        ::syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int KESTBootDeviceMount(const char* device, const char* mountPoint)
{
    if (KLIBCProcRun("/bin/mkdir", "-p", mountPoint) != 0) {
        ::syslog(LOG_ERR, "%s(%d): failed to mkdir.", "boot/boot_lock", __LINE__);
        return -1;
    }
    if (::mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    // A busy device or mount point would refuse vfat as well, so the second type is not tried.
    if (errno == EBUSY) {
        return -1;
    }
    if (::mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        ::syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", "boot/boot_lock", __LINE__, device,
                 mountPoint, errno);
    }
    return -1;
}

int KESTBootPartitionLock(const char* device, int mode)
{
    if (device == nullptr) {
        device = KEST_BOOT_DEVICE;
    }
    if (mode == 1) {
        (void)KESTBootLockWait();
        if (KESTBootDeviceMount(device, KEST_BOOT_MOUNT) == 0) {
            return 0;
        }
        // The caller gets -1 and will not hold the partition, so the semaphore must not stay
        // taken.
        KESTBootLockRelease();
        return -1;
    }
    (void)::umount(KEST_BOOT_MOUNT);
    KESTBootLockRelease();
    return 0;
}

int KESTBootUnlockPartition()
{
    // Unlocking here means opening the partition for use, which takes the semaphore.
    return KESTBootPartitionLock(KEST_BOOT_DEVICE, 1);
}

int KESTBootLockPartition()
{
    return KESTBootPartitionLock(KEST_BOOT_DEVICE, 0);
}
