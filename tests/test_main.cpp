#include <gtest/gtest.h>
#include <syslog.h>

#include "sandbox/sandbox.hpp"

// Every test process gets a private mount namespace first, so that the
// sandboxes' mounts never reach the host.
int main(int argc, char** argv)
{
    sandbox::enter_private_namespace();
    // Library code under test logs; the host's system log is not ours to
    // fill. Sandboxed children log again, into their own /dev/log.
    ::setlogmask(LOG_UPTO(LOG_EMERG));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
