/*
 * Holds the table of file locks, one copy per thread, with the stream, nesting count and flock
 * mode of each lock. Walkers start at the first row and stop at the row whose id is 0. A handler
 * registered when the library is loaded closes the table's streams in a forked child.
 */
#include <klib/lock.h>

#include <pthread.h>

#include <cstdio>

#include "core/log.hpp"

namespace {

struct LockName {
    // A shift, not a mask: 4 becomes the row id 0x10. Bits must stay unique, since requests select
    // rows by them.
    int bit;
    const char* path;
};

// Locks are taken in this order and not by bit, so lock_kestinfo (11) comes before lock_pw (4).
constexpr LockName kLockNames[] = {
    {11, "/run/kestsdk/lock/lock_kestinfo"},   {4, "/run/kestsdk/lock/lock_pw"},
    {5, "/run/kestsdk/lock/lock_gr"},          {7, "/run/kestsdk/lock/lock_rc"},
    {8, "/run/kestsdk/lock/lock_host"},        {6, "/run/kestsdk/lock/lock_smb"},
    {9, "/run/kestsdk/lock/lock_exports"},     {10, "/run/kestsdk/lock/lock_nw"},
    {12, "/run/kestsdk/lock/lock_apple"},      {13, "/run/kestsdk/lock/lock_snmp"},
    {14, "/run/kestsdk/lock/lock_win"},        {15, "/run/kestsdk/lock/lock_tapebkp"},
    {16, "/run/kestsdk/lock/lock_connect"},    {17, "/run/kestsdk/lock/lock_usbidmap"},
    {18, "/run/kestsdk/lock/lock_duseruid"},   {19, "/run/kestsdk/lock/lock_dusergid"},
    {20, "/run/kestsdk/lock/lock_fstab"},      {21, "/run/kestsdk/lock/lock_hotswap"},
    {22, "/run/kestsdk/lock/lock_space"},      {23, "/run/kestsdk/lock/lock_ttys1"},
    {24, "/run/kestsdk/lock/lock_srvmgr"},     {25, "/run/kestsdk/lock/lock_kestmount"},
    {26, "/run/kestsdk/lock/lock_lunbkptask"}, {27, "/run/kestsdk/lock/lock_lunbkp_env"},
    {28, "/run/kestsdk/lock/lock_pkg"},        {29, "/run/kestsdk/lock/lock_ftp_currlog"},
    {30, "/run/kestsdk/lock/lock_sshd_refernce"}, {31, "/run/kestsdk/lock/lock_sftp_currlog"},
};
constexpr int kRows = sizeof kLockNames / sizeof kLockNames[0];

struct LockTable {
    KLIBCFileLockRow rows[kRows + 1];
    LockTable()
    {
        for (int i = 0; i < kRows; ++i) {
            // The shift is unsigned because bit 31 is in use and gives 0x80000000.
            rows[i] = {nullptr, kLockNames[i].path, 1U << kLockNames[i].bit, 0, 0};
        }
        rows[kRows] = {nullptr, "", 0, 0, 0};
    }
};

// Each thread opens its own streams, and flock treats separate opens as rivals, so threads exclude
// each other just as processes do.
thread_local LockTable tlsLocks;

// A flock lock belongs to the open file that parent and child share. Closing the child's
// descriptor leaves the parent's lock in place, whereas an explicit unlock would drop it for both.
void forget_locks_in_child()
{
    (void)KLIBCFileLockCloseAll();
}

}  // namespace

// The child of a fork must not carry the parent's locks as its own. Every
// program linked with the library pulls this in (see lib/CMakeLists.txt).
extern "C" [[gnu::constructor]] void klib_register_lock_fork_handler()
{
    if (::pthread_atfork(nullptr, nullptr, forget_locks_in_child) != 0) {
        KLOG("Failed to register fork handler (%m)");
    }
}

// The rows belong to the calling thread and end with it, so the pointer must not be handed to
// another.
KLIBCFileLockRow* KLIBCFileLockTableGet()
{
    return tlsLocks.rows;
}

int KLIBCFileLockCloseAll()
{
    int rc = 0;
    for (KLIBCFileLockRow* r = KLIBCFileLockTableGet(); r->id != 0; ++r) {
        // Streams are closed whatever their nesting count, and a failed close does not stop the
        // walk, so every row ends up cleared.
        if (r->stream != nullptr && std::fclose(r->stream) != 0) {
            rc = -1;
        }
        r->stream = nullptr;
        r->count = 0;
        r->mode = 0;
    }
    return rc;
}
