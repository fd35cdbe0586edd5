// The procedure list's final check: with every group of the front end linked in, each of the
// 524 implemented procedures has a live entry point, and only the 222 listed fatal keep their
// fatal default.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nvn/nvn.h"

TEST(NvnLive, Every524ImplementedProcedureIsLiveAndOnlyTheFatalOnesStop) {
    int live = 0, fatal = 0;
    std::string missing;
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        const bool is_fatal = !strcmp(p->group, "fatal");
        const bool is_live = p->entry != p->fallback;
        if (is_fatal) {
            fatal++;
            EXPECT_FALSE(is_live) << p->name << " is listed fatal but implemented";
        } else if (is_live) {
            live++;
        } else {
            missing += std::string(" ") + p->name + " (" + p->group + ")";
        }
    }
    EXPECT_EQ(live, NVN_PROCS_LIVE) << "not implemented:" << missing;
    EXPECT_EQ(fatal, NVN_PROCS - NVN_PROCS_LIVE);
    EXPECT_EQ(NVN_PROCS_LIVE, 524);
    EXPECT_EQ(NVN_PROCS - NVN_PROCS_LIVE, 222);
}
