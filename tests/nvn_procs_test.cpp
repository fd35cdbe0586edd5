// The NVN procedure table: the list itself (runs, order, groups, which entry point is live), the
// registration into the first 746 host-function slots, the two questions the game asks for an
// address, the record of missed names, and the fatal default of an unimplemented procedure.
// The missed-name record fills once per process, so the cases that count log lines run in a
// child process of their own and report their count as the exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/cfg.h"
#include "nvn_harness.h"
#include "platform/platform.h"

// Its own namespace: the files of its batch compile as one source.
namespace nvn_procs_test {

namespace {

[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new nvnh::FreshChildren);

int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Asks for each name (as the bootstrap loader does) and exits with the number of miss lines.
// The lines go on to standard error for the parent to match.
[[noreturn]] void exit_with_miss_lines(const std::vector<std::string>& names) {
    nvn_procs_register();
    testing::internal::CaptureStderr();
    for (const std::string& n : names) {
        if (nvn_proc_address(n.c_str()) != 0) plat_exit(200);
    }
    const std::string text = testing::internal::GetCapturedStderr();
    fputs(text.c_str(), stderr);
    plat_exit(count_lines(text, "nvn: no such proc \""));
}

}  // namespace

TEST(NvnProcs, TheListHasItsRunsOrderAndGroups) {
    int runs[5] = {}, fatal[5] = {};
    std::map<std::string, int> groups;
    std::set<std::string> names;
    std::string prev[5];
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        ASSERT_NE(p, nullptr);
        ASSERT_GE(p->run, 1);
        ASSERT_LE(p->run, 4);
        EXPECT_TRUE(names.insert(p->name).second) << p->name << " listed twice";
        EXPECT_EQ(strncmp(p->name, "nvn", 3), 0) << p->name;
        runs[p->run]++;
        groups[p->group]++;
        if (!strcmp(p->group, "fatal")) fatal[p->run]++;
        // Runs follow each other, 1 to 4; within runs 1, 2 and 4 the names rise in byte order.
        if (i > 0) {
            EXPECT_LE(nvn_proc_info(i - 1)->run, p->run) << p->name;
        }
        if (p->run != 3 && !prev[p->run].empty()) {
            EXPECT_LT(prev[p->run], std::string(p->name));
        }
        prev[p->run] = p->name;
    }
    EXPECT_EQ(nvn_proc_info(NVN_PROCS), nullptr);
    EXPECT_EQ(nvn_proc_info(-1), nullptr);
    EXPECT_EQ(runs[1], 534);
    EXPECT_EQ(runs[2], 3);
    EXPECT_EQ(runs[3], 33);
    EXPECT_EQ(runs[4], 176);
    EXPECT_EQ(fatal[1], 82);
    EXPECT_EQ(fatal[2], 3);
    EXPECT_EQ(fatal[3], 0);
    EXPECT_EQ(fatal[4], 137);
    EXPECT_EQ(groups["fatal"], NVN_PROCS - NVN_PROCS_LIVE);
    EXPECT_EQ(groups["nvn2"], 71);
    EXPECT_EQ(groups["getters"], 99);
    EXPECT_EQ(groups["debug"], 57);
    EXPECT_EQ(groups["device"], 18);
    EXPECT_EQ(groups["procs"], 1);

    // Run 3 as the game's tables expect it: first and last, the one out of byte order.
    int first3 = 534 + 3;
    EXPECT_STREQ(nvn_proc_info(first3)->name, "nvnDeviceGetFlags");
    EXPECT_STREQ(nvn_proc_info(first3 + 32)->name, "nvnProgramInitializeFromBuilder");
    EXPECT_STREQ(nvn_proc_info(first3 + 31)->name, "nvnWindowSetHdrDisplayMetadata");
}

TEST(NvnProcs, FatalRowsKeepTheirDefaultAndThisModulesGroupsAreLive) {
    int live = 0;
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        const bool is_live = p->entry != p->fallback;
        live += is_live;
        if (!strcmp(p->group, "fatal")) {
            EXPECT_FALSE(is_live) << p->name << " has an implementation but is listed fatal";
        }
        if (!strcmp(p->group, "procs") || !strcmp(p->group, "device")) {
            EXPECT_TRUE(is_live) << p->name << " is not implemented";
        }
    }
    EXPECT_GE(live, 19);
    EXPECT_LE(live, NVN_PROCS_LIVE);
}

TEST(NvnProcs, RegistrationTakesTheFirstSlotsInListOrder) {
    nvn_procs_register();
    const int count = hostfn_count();
    ASSERT_GE(count, NVN_PROCS);
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        const uint64_t addr = HOSTFN_BASE + HOSTFN_SLOT * (uint64_t)i;
        ASSERT_EQ(nvn_proc_address(p->name), addr) << p->name;
        ASSERT_STREQ(hostfn_name(addr), ("nvn:" + std::string(p->name)).c_str());
    }
    // A second registration changes neither the window nor the table.
    nvn_procs_register();
    EXPECT_EQ(hostfn_count(), count);
    EXPECT_EQ(nvn_proc_address("nvnBlendStateGetAdvancedMode"), HOSTFN_BASE);
}

TEST(NvnProcs, BothQuestionsGiveOneAddress) {
    nvnh::setup();
    const uint64_t want = nvn_proc_address("nvnQueueSubmitCommands");
    EXPECT_NE(want, 0u);
    // The game's second question: nvnDeviceGetProcAddress(device, name), the device ignored.
    const char name[] = "nvnQueueSubmitCommands";
    EXPECT_EQ(nvnh::callx("nvnDeviceGetProcAddress", {0, nvnh::ga(name)}), want);
    EXPECT_EQ(nvnh::callx("nvnDeviceGetProcAddress", {0x1234, nvnh::ga(name)}), want);
    // The first: the bootstrap loader's override.
    GuestFn loader = hostfn_override("nvnBootstrapLoader");
    ASSERT_NE(loader, nullptr);
    nvnh::CpuBox box{};
    box.c.x[0] = nvnh::ga(name);
    loader(&box.c);
    EXPECT_EQ(box.c.x[0], want);
}

TEST(NvnProcs, ANullNameAnswersZeroSilently) {
    nvnh::setup();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvn_proc_address(nullptr), 0u);
    EXPECT_EQ(nvnh::callx("nvnDeviceGetProcAddress", {0, 0}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NvnProcs, MissedNamesAreLoggedOnce) {
    // Wrong case and the host-function name both miss; each is logged once however often asked.
    EXPECT_EXIT(exit_with_miss_lines({"nvnqueuesubmitcommands", "nvn:nvnQueueSubmitCommands", "nvnqueuesubmitcommands",
                                      "nvn:nvnQueueSubmitCommands"}),
                testing::ExitedWithCode(2), "nvn: no such proc \"nvnqueuesubmitcommands\", returning NULL");
    // Names that agree in their first 95 characters count as one.
    const std::string long_a = std::string(95, 'x') + "a", long_b = std::string(95, 'x') + "b";
    EXPECT_EXIT(exit_with_miss_lines({long_a, long_b}), testing::ExitedWithCode(1), "no such proc \"x{95}a\"");
}

TEST(NvnProcs, FortyMissingNamesLogThirtyTwo) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("nvnNoSuchProc" + std::to_string(i));
    // Asked twice: the second round adds nothing.
    std::vector<std::string> twice = names;
    twice.insert(twice.end(), names.begin(), names.end());
    EXPECT_EXIT(exit_with_miss_lines(twice), testing::ExitedWithCode(32), "nvnNoSuchProc31\"");
}

TEST(NvnProcs, AnUnimplementedProcedureStopsWithItsMessage) {
    // One of each fatal run, reached by address as the game reaches it.
    for (const char* name : {"nvnQueueAcquireTexture", "nvnSyncGetNvRmSyncNVX", "nvnBufferGetDebugID"}) {
        EXPECT_EXIT(nvnh::call(name, {0}), testing::ExitedWithCode(70),
                    std::string("FATAL: NVN ") + name + " is not implemented")
            << name;
    }
}

TEST(NvnProcs, TheScanWritesNothingWhenUnset) {
    cfg_set("KEZ_PROC_SCAN", nullptr);
    testing::internal::CaptureStderr();
    nvn_procs_scan();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace nvn_procs_test
