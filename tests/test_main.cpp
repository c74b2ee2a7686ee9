#include <gtest/gtest.h>

#include "sandbox/sandbox.hpp"

// Every test process gets a private mount namespace first, so that the
// sandboxes' mounts never reach the host.
int main(int argc, char** argv)
{
    sandbox::enter_private_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
