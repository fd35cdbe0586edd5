// The published maps: readers on other threads see a whole old or a whole new set while the
// settings rebuild them, a set once handed out never changes, and a rebuild from unchanged
// settings neither makes a new set nor logs again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "services/input_bind.h"

namespace {

// Every entry in table order: two maps with the same text bind the same way.
std::string describe(const InputMap& m) {
    std::string s;
    for (int i = 0; i < m.nkeys; ++i) s += std::to_string(m.keys[i].key) + ":" + std::to_string(m.keys[i].action) + " ";
    for (int l = 0; l < PAD_LAYOUT_COUNT; ++l) {
        s += "|";
        for (int i = 0; i < m.npads[l]; ++i)
            s += std::to_string(m.pads[l][i].pad) + ":" + std::to_string(m.pads[l][i].action) + " ";
    }
    return s;
}

TEST(BindPublish, UnchangedSettingsReuseTheSetAndLogOnce) {
    cfg_set("BIND_R", "key:r");
    testing::internal::CaptureStderr();
    input_map_configure();
    const InputMap* first = input_map_for_player(0);
    input_map_configure();
    input_map_configure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] input: BIND_R = key:r\n");
    EXPECT_EQ(input_map_for_player(0), first);
    const std::string first_text = describe(*first);

    // A change publishes another set; the old one stays readable and unchanged.
    cfg_set("BIND_R", "key:t");
    testing::internal::CaptureStderr();
    input_map_configure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] input: BIND_R = key:t\n");
    const InputMap* second = input_map_for_player(0);
    EXPECT_NE(second, first);
    EXPECT_EQ(describe(*first), first_text);

    // Back to the first value: the same bindings as before, so the first set comes back.
    cfg_set("BIND_R", "key:r");
    testing::internal::CaptureStderr();
    input_map_configure();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(input_map_for_player(0), first);

    // Defaults: the same set as a reset gives.
    cfg_set("BIND_R", nullptr);
    input_map_configure();
    const InputMap* configured_default = input_map_for_player(0);
    input_map_reset();
    EXPECT_EQ(input_map_for_player(0), configured_default);
}

TEST(BindPublish, ReadersSeeTheOldOrTheNewMapNeverAMix) {
    input_map_reset();
    const std::string old_text = describe(*input_map_for_player(0));
    InputMap changed = *input_map_for_player(0);
    ASSERT_EQ(input_map_bind_map(&changed, "A", "key:space"), 1);
    const std::string new_text = describe(changed);

    std::atomic<bool> done{false};
    std::atomic<int> seen_old{0}, seen_new{0}, seen_mix{0};
    std::thread reader([&] {
        uint8_t keys[KEY_COUNT] = {};
        keys[KEY_K] = 1;
        while (!done.load()) {
            const InputMap* m = input_map_for_player(0);
            const std::string text = describe(*m);
            const uint64_t mask = input_map_buttons_for(m, keys);
            if (text == old_text && mask == (1ull << B_A))
                ++seen_old;
            else if (text == new_text && mask == 0)
                ++seen_new;
            else
                ++seen_mix;
        }
    });
    // A second rebuilder on the same settings: builders must not meet either.
    std::thread other([&] {
        while (!done.load()) input_map_configure();
    });

    testing::internal::CaptureStderr();
    for (int i = 0; i < 200000 && (seen_old.load() < 100 || seen_new.load() < 100); ++i) {
        cfg_set("BIND_A", i % 2 ? nullptr : "key:space");
        input_map_configure();
    }
    done = true;
    reader.join();
    other.join();
    const std::string log = testing::internal::GetCapturedStderr();
    cfg_set("BIND_A", nullptr);

    EXPECT_EQ(seen_mix.load(), 0);
    EXPECT_GE(seen_old.load(), 1);
    EXPECT_GE(seen_new.load(), 1);
    for (const char* at = log.c_str(); *at;) {
        const char* nl = strchr(at, '\n');
        ASSERT_NE(nl, nullptr);
        EXPECT_EQ(std::string(at, nl + 1), "[host] input: BIND_A = key:space\n");
        at = nl + 1;
    }
}

}  // namespace
