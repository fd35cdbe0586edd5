// The sample game's account and clock scenario in this process: the loader binds the sdk module's
// import slots to the overrides, the game's translated code branches through them with
// rt_dispatch on the guest main thread, and what it keeps in its heap is what the overrides
// answer directly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/hostfn.h"
#include "kern_util.h"
#include "services/ov_account.h"
#include "services/ov_time.h"
#include "run_util.h"
#include "start.h"

#include "../sample/system_scenario.h"

using namespace kt;
namespace fs = std::filesystem;

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

template <typename T>
T& heap(uint64_t off) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(mem_layout()->heap.base + off));
}

TEST(AccountScenario, TheGameGetsItsAnswersThroughItsImportSlots) {
    ASSERT_TRUE(g_sample);
    const fs::path profile = own_temp_dir("kez-account-scenario");
    char a0[] = "kez-vantor", a1[] = "--profile";
    char* argv[] = {a0, a1, strdup(profile.c_str()), nullptr};  // the configuration keeps the pointer
    RtMode mode;
    ASSERT_TRUE(rt_configure(3, argv, &mode));
    setup();

    // Every slot holds the host function of the symbol it names.
    for (uint32_t i = 0; i < SYS_IMPORT_COUNT; i++) {
        const uint64_t slot = *(const uint64_t*)(uintptr_t)(SAMPLE_SDK_BASE + SAMPLE_SDK_SYS_SLOTS_OFF + 8 * i);
        ASSERT_NE(hostfn_name(slot), nullptr) << SYS_IMPORT_NAMES[i];
        EXPECT_STREQ(hostfn_name(slot), SYS_IMPORT_NAMES[i]);
    }

    const uint64_t calls = hostfn_calls();
    const int64_t before = (int64_t)(plat_unix_time_ns() / 1000000000);
    uint64_t r = ~0ull;
    testing::internal::CaptureStderr();
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, SCN_ACCOUNT_TIME); });
    const std::string err = testing::internal::GetCapturedStderr();
    const int64_t after = (int64_t)(plat_unix_time_ns() / 1000000000);
    ASSERT_EQ(r, 0u) << "the step that failed\n" << err;
    // Thirteen branches to host functions: eleven imports, the constructor and the snapshot twice.
    EXPECT_EQ(hostfn_calls() - calls, 13u);

    const SysAnswers& a = heap<SysAnswers>(SYS_ANSWERS_AT);
    const uint64_t want_x0[SYS_IMPORT_COUNT] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < SYS_IMPORT_COUNT; i++) {
        if (i != SYS_SNAPSHOT_CTOR) {
            EXPECT_EQ(a.x0[i], want_x0[i]) << SYS_IMPORT_NAMES[i];
        }
    }

    uint64_t me[2];
    account_uid(me);
    UserHandle h;
    memcpy(&h, a.handle, sizeof h);
    EXPECT_EQ(memcmp(&h.uid, me, 16), 0);
    EXPECT_EQ(h.token, 1u) << "the first handle of the run";
    EXPECT_EQ(memcmp(a.uid, me, 16), 0);
    char nick[ACCOUNT_NICKNAME_SIZE] = "Local";
    EXPECT_EQ(memcmp(a.nickname, nick, sizeof nick), 0);
    char name[33];
    snprintf(name, sizeof name, "%016llx%016llx", (unsigned long long)me[1], (unsigned long long)me[0]);
    EXPECT_NE(err.find(SYS_REPORT_PREFIX + std::string(name) + "\n"), std::string::npos) << err;

    EXPECT_LE(before, a.user_time);
    EXPECT_LE(a.user_time, after);
    // The calendar is the overrides' answer for that time.
    // Zeroed like the guest heap the scenario's answers lie in, padding included.
    CalendarTime ct;
    CalendarInfo info;
    memset(&ct, 0, sizeof ct);
    memset(&info, 0, sizeof info);
    alignas(64) Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)&ct;
    c.x[1] = (uint64_t)(uintptr_t)&info;
    c.x[2] = (uint64_t)(uintptr_t)&a.user_time;
    hostfn_override("_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE")(&c);
    ASSERT_EQ(c.x[0], 0u);
    EXPECT_EQ(memcmp(a.calendar, &ct, sizeof ct), 0);
    EXPECT_EQ(memcmp(a.info, &info, sizeof info), 0);

    ClockSnapshot s[2];
    memcpy(s, a.snapshot, sizeof s);
    EXPECT_EQ(memcmp(s[0].steady.source, s[1].steady.source, 16), 0);
    EXPECT_LE(s[0].user_time, s[1].user_time);
    EXPECT_EQ(a.span_ns, (s[1].steady.value - s[0].steady.value) * 1000000000);
    fs::remove_all(profile);
}

}  // namespace
