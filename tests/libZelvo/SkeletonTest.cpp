/*
 * Passes as soon as the test binary builds, links and runs.
 */
#include <gtest/gtest.h>

TEST(SkeletonTest, Builds) { SUCCEED(); }
