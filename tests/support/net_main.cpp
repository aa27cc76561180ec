// main() of the test programs that open sockets.
#include <gtest/gtest.h>

#include "tests/support/private_net.h"

int main(int argc, char** argv) {
    zavtest::RequirePrivateNetwork(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
