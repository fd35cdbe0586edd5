// The sample game's controller scenario in this process (docked, the keyboard as player 1): the
// loader binds the main module's import slots to the overrides, the game's translated code
// branches through them with rt_dispatch on the guest main thread, and what it keeps in its heap
// is what the overrides answer. A message pushed before the scenario asks for its event is
// signalled at once and popped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/cfg.h"
#include "services/hid.h"
#include "core/hostfn.h"
#include "kern_util.h"
#include "services/motion.h"
#include "services/ov_system.h"
#include "run_util.h"

#include "../sample/hid_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace hid_scenario_test {

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

template <typename T>
T& heap(uint64_t off) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(mem_layout()->heap.base + off));
}

TEST(HidScenario, TheGameGetsItsAnswersThroughMainsImportSlots) {
    ASSERT_TRUE(g_sample);
    cfg_set("INPUT", "none");
    cfg_set("OPERATION_MODE", "docked");
    setup();
    for (uint32_t i = 0; i < HID_IMPORT_COUNT; i++) {
        const uint64_t slot = *(const uint64_t*)(uintptr_t)(SAMPLE_MAIN_BASE + SAMPLE_MAIN_HID_SLOTS_OFF + 8 * i);
        ASSERT_NE(hostfn_name(slot), nullptr) << HID_IMPORT_NAMES[i];
        EXPECT_STREQ(hostfn_name(slot), HID_IMPORT_NAMES[i]);
    }

    oe_set_focus(0);
    oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
    uint64_t r = ~0ull;
    testing::internal::CaptureStderr();
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, SCN_HID); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0u) << "the step that failed\n" << err;

    const HidAnswers& a = heap<HidAnswers>(HID_ANSWERS_AT);
    EXPECT_EQ(1u, a.x0[HID_OPERATION_MODE]);
    EXPECT_EQ(1u, a.x0[HID_PERFORMANCE_MODE]);
    EXPECT_EQ(1920, a.width);
    EXPECT_EQ(1080, a.height);
    char lang[9] = {};
    memcpy(lang, &a.language, 8);
    EXPECT_STREQ(ov_language(), lang);
    EXPECT_EQ(0u, a.wait) << "signalled at once: a message waited";
    ASSERT_EQ(1u, a.npopped);
    EXPECT_EQ(OE_MSG_FOCUS_STATE_CHANGED, a.popped[0]);
    EXPECT_EQ(0u, oe_pending_messages());

    EXPECT_EQ((uint32_t)STYLE_FULLKEY, a.style0);
    NpadState full, hand;
    memcpy(&full, a.full_key, sizeof full);
    memcpy(&hand, a.handheld, sizeof hand);
    EXPECT_EQ(21u, full.attributes);
    EXPECT_EQ(full.sampling + 1, hand.sampling);
    EXPECT_EQ(0u, hand.attributes) << "no handheld npad when docked";

    EXPECT_EQ(1u, a.x0[HID_SIX_HANDLES]);
    EXPECT_EQ(0x0000u, a.six[0]);
    EXPECT_EQ(2u, a.x0[HID_SIX_STATES]);
    MotionState s[2];
    memcpy(s, a.six_states, sizeof s);
    EXPECT_EQ(1u, s[0].attributes);
    EXPECT_EQ(s[0].sampling - 1, s[1].sampling) << "newest first";

    EXPECT_EQ(0x0003u, a.vib[0]);
    EXPECT_EQ(0x10003u, a.vib[1]);
    float low, high;
    hid_rumble_sent(&low, &high);
    EXPECT_EQ(0.8f, low);
    EXPECT_EQ(0.6f, high);

    EXPECT_EQ(1u, a.applet_info[0]);
    EXPECT_EQ(0u, a.applet_info[1]);
    // In the order the game asks.
    const char* const lines[] = {
        "oe: operation mode reported to the game: docked (performance boost)\n",
        "oe: focus handling mode 1 from ",
        "hid: player 1 on npad 0 (Pro Controller)\n",
        "hid: controller applet wants 1 to 4 players, 1 connected\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << err;
        at = found + 1;
    }
}

// End to end: kez-vantor boots the sample game, which runs the scenario in nnMain; nobody pushes
// a message, so the wait ends at its limit.
TEST(HidScenario, BootRunsTheScenarioWithItsCheckpoint) {
    const ProgramRun r =
        run_program(bin_dir(), "--boot", "KEZ_INPUT=none KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_HID));
    ASSERT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "[host] oe: operation mode reported to the game: docked (performance boost)\n",
        "[host] boot: checkpoint SetFocusHandlingMode from ",
        "[host] hid: player 1 on npad 0 (Pro Controller)\n",
        "[host] hid: controller applet wants 1 to 4 players, 1 connected\n",
        "boot: end nnMain done",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << r.err;
        at = found + 1;
    }
    EXPECT_EQ(r.err.find("oe: focus handling mode"), std::string::npos) << "the checkpoint instead\n" << r.err;
}

TEST(HidScenario, BootHandheld) {
    const ProgramRun r = run_program(bin_dir(), "--boot",
                                     "KEZ_INPUT=none KEZ_OPERATION_MODE=handheld KEZ_SAMPLE_SCENARIO=" +
                                         std::to_string(SCN_HID));
    ASSERT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "[host] oe: operation mode reported to the game: handheld (performance normal)\n",
        "[host] hid: player 1 on npad 0x20 (handheld)\n",
        "[host] hid: controller applet wants 1 to 4 players, 1 connected\n",
        "boot: end nnMain done",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << r.err;
        at = found + 1;
    }
}

}  // namespace

}  // namespace hid_scenario_test
