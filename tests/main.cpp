#include <gtest/gtest.h>

#include "ZVRand.h"

int main(int argc, char** argv)
{
    // The engine seeds its random numbers when a core starts; tests that use
    // a class alone would otherwise all draw the same sequence, and two test
    // processes running at once pick the same "random" ports.
    ZVRand_init();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
