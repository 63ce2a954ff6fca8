// For tests only: forgets which addresses switched, so that a test starts
// with every address free to switch. Production code never includes this
// header.
#pragma once

namespace nimbus {

void ForgetRecentSwitchesForTest();

}  // namespace nimbus
