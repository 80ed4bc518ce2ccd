// Test entry: gives the whole test process a private mount namespace with its
// own tmpfs on /tmp before any thread exists, so that the service's fixed
// paths under /tmp (control socket, failed-sector file, log) belong to this
// test alone and the machine's /tmp is never touched. Every thread and child
// the test starts afterwards inherits the namespace.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "support/Harness.h"

int main(int argc, char** argv)
{
    tvxtest::isolateTmp();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
