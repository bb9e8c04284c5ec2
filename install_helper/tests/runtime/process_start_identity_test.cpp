/*
 * Checks that a process start value is printed as "windows:" plus sixteen lower-case hex digits,
 * from zero up to the 64-bit maximum.
 */
#include "runtime/process_start_identity.h"

#include <gtest/gtest.h>

TEST(ProcessStartIdentity, SixteenLowerCaseDigitsZeroPadded)
{
    using vornel::helper::formatProcessStartIdentity;
    EXPECT_EQ(formatProcessStartIdentity(0), "windows:0000000000000000");
    EXPECT_EQ(formatProcessStartIdentity(0x01D9A1B2C3D4E5F6ull), "windows:01d9a1b2c3d4e5f6");
    EXPECT_EQ(formatProcessStartIdentity(~0ull), "windows:ffffffffffffffff");
}
