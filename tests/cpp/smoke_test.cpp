/*
 * Looks up one known payload length through GetCmdLength: CFG_WRITE's 28.
 */
#include <gtest/gtest.h>
#include "protocol/vartel_msg.h"
TEST(Smoke, Length) { EXPECT_EQ(GetCmdLength(CFG_WRITE), 28); }
