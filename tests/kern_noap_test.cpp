// KEZ_ASYNC_PREEMPT=0 turns priority inheritance and the guest's preemption-disable count off: an
// owner asked to give way does so at its next checkpoint whatever the count says.
#include <gtest/gtest.h>

#include "kern_util.h"

using namespace kt;

namespace {

const int g_env = plat_setenv("KEZ_ASYNC_PREEMPT", "0");

TEST(KernNoAp, DisableCountIsIgnored) {
    ASSERT_TRUE(g_env);
    int pending = -1, asked = -1;
    std::vector<int> order = preempt_disable_scenario(&pending, &asked);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(pending, 0) << "nothing is left pending";
    EXPECT_EQ(order, (std::vector<int>{PD_OWNER_START, PD_WAITER_RUN, PD_OWNER_HELD, PD_OWNER_BACK}));
}

}  // namespace
