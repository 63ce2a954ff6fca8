#include <gtest/gtest.h>

#include "plugin/state.h"

// The values at load that the rest of the relayer starts from.
TEST(StateTest, ValuesAtLoad) {
  EXPECT_EQ(nimbus::ServiceKind, 96);
  EXPECT_EQ(nimbus::PcrPid, 33u);
  EXPECT_EQ(nimbus::ProgramNumber, 1);
  EXPECT_EQ(nimbus::PsiVersion, 1);
  EXPECT_EQ(nimbus::CurrentNext, 1);
  EXPECT_EQ(nimbus::RtpPayloadType, 33);
}
