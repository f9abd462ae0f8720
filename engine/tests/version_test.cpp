/*
 * Checks that the engine reports a non-empty version string.
 */
#include "sarvel/version.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Version, IsNotEmpty)
{
    EXPECT_GT(std::strlen(sarvel::engineVersion()), 0u);
}
