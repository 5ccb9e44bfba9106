// The main of every test executable without one of its own.
#include <gtest/gtest.h>

#include "tests/support/HermeticEnvironment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testenv::InstallHermeticEnvironment();
    return RUN_ALL_TESTS();
}
