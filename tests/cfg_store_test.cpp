// The settings store in this process: precedence of the environment over stored values over
// defaults, the typed readers, switches, the description table and concurrent changes.
// Nothing here reads or writes kez.ini (see cfg_file_test for that).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "cfg.h"
#include "platform/platform.h"

namespace {

TEST(CfgStore, EnvironmentOverStoredValueOverDefault) {
    // Nothing set: the defaults table, then the description's default, else "".
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "100");
    EXPECT_STREQ(cfg_value("KEZ_SPIN"), "1");
    EXPECT_STREQ(cfg_value("KEZ_GPU_INDEX"), "");
    EXPECT_STREQ(cfg_value("KEZ_NO_SUCH_SETTING"), "");
    EXPECT_EQ(cfg_get("KEZ_FOV"), nullptr);  // cfg_get never applies a default

    cfg_set("fov", "110");  // any case, no prefix
    EXPECT_STREQ(cfg_get("KEZ_FOV"), "110");
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "110");
    EXPECT_STREQ(cfg_get("KEZ_fov"), "110");   // the stored key matches without regard to case
    EXPECT_EQ(cfg_get("FOV"), nullptr);        // only KEZ_ names reach the stored values
    EXPECT_STREQ(cfg_value("FOV"), "100");

    ASSERT_TRUE(plat_setenv("KEZ_FOV", "120"));
    EXPECT_STREQ(cfg_get("KEZ_FOV"), "120");
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "120");
    EXPECT_EQ(cfg_from_env("KEZ_FOV"), 1);

    // An empty environment value counts as unset.
    ASSERT_TRUE(plat_setenv("KEZ_FOV", nullptr));
    setenv("KEZ_FOV", "", 1);
    EXPECT_EQ(cfg_from_env("KEZ_FOV"), 0);
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "110");

    // An unset stored value falls back to the default; an empty one hides it.
    cfg_set("KEZ_FOV", nullptr);
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "100");
    cfg_set("KEZ_FOV", "");
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "");
    EXPECT_STREQ(cfg_get("KEZ_FOV"), "");
    unsetenv("KEZ_FOV");
    cfg_set("KEZ_FOV", nullptr);
}

TEST(CfgStore, ValuesStayValidAfterTheyChange) {
    cfg_set("KEEP_ME", "first");
    const char* first = cfg_get("KEZ_KEEP_ME");
    cfg_set("KEEP_ME", "second");
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(cfg_get("KEZ_KEEP_ME"), "second");

    ASSERT_TRUE(plat_setenv("KEZ_FROM_ENV", "one"));
    const char* env_first = cfg_get("KEZ_FROM_ENV");
    ASSERT_TRUE(plat_setenv("KEZ_FROM_ENV", "two"));
    EXPECT_STREQ(cfg_get("KEZ_FROM_ENV"), "two");
    EXPECT_STREQ(env_first, "one");
    EXPECT_EQ(cfg_get("KEZ_FROM_ENV"), cfg_get("KEZ_FROM_ENV"));  // the same value is not copied again
    plat_setenv("KEZ_FROM_ENV", nullptr);
}

TEST(CfgStore, TypedReaders) {
    struct Case {
        const char* value;
        int b;
        int i;
        double d;
    };
    const Case cases[] = {
        {"", 0, 0, 0},          {"0", 0, 0, 0},          {"00", 1, 0, 0},      {"no", 1, 0, 0},
        {"false", 1, 0, 0},     {"1", 1, 1, 1},          {"0x20", 1, 32, 32},   {"010", 1, 8, 10},
        {"12abc", 1, 0, 0},     {"-7", 1, -7, -7},       {"1.5", 1, 0, 1.5},   {"1.5x", 1, 0, 0},
        {"2e3", 1, 0, 2000},    {"0x", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        cfg_set("TYPED", c.value);
        EXPECT_EQ(cfg_bool("KEZ_TYPED"), c.b);
        EXPECT_EQ(cfg_int("KEZ_TYPED"), c.i);
        EXPECT_DOUBLE_EQ(cfg_double("KEZ_TYPED"), c.d);
    }
    // Readers of defaults.
    EXPECT_EQ(cfg_int("KEZ_WB_FENCE_LIMIT"), 65536);
    EXPECT_DOUBLE_EQ(cfg_double("KEZ_RUMBLE_CURVE"), 1.0);
    EXPECT_EQ(cfg_bool("KEZ_HDR"), 0);
}

TEST(CfgStore, Knobs) {
    struct Case {
        const char* value;  // null: unset
        const char* def;
        int want;
    };
    const Case cases[] = {
        {"0", "1", 0},   {"00", "0", 1}, {"1", "0", 1},     {"on", "0", 1}, {"ab", "0", 2},
        {"abc", "0", 1}, {nullptr, "1", 1}, {nullptr, "0", 0}, {nullptr, "ab", 2}, {"", "0", 0},
        {nullptr, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " / " + c.def);
        cfg_set("KNOB_UNDER_TEST", c.value);
        EXPECT_EQ(rt_knob("KNOB_UNDER_TEST", c.def), c.want);
    }
    // The environment wins over the store here too.
    cfg_set("KNOB_UNDER_TEST", "0");
    ASSERT_TRUE(plat_setenv("KEZ_KNOB_UNDER_TEST", "ab"));
    EXPECT_EQ(rt_knob("KNOB_UNDER_TEST", "0"), 2);
    plat_setenv("KEZ_KNOB_UNDER_TEST", nullptr);
}

TEST(CfgStore, EveryCallMovesTheVersionAndResetClearsOnlySetKeys) {
    uint32_t v0 = cfg_version();
    cfg_set("VERSIONED", "1");
    cfg_set("VERSIONED", "1");
    cfg_set("VERSIONED", nullptr);
    EXPECT_EQ(cfg_version(), v0 + 3);

    cfg_set("RESET_A", "1");
    cfg_set("RESET_B", "2");
    cfg_set("RESET_C", nullptr);
    ASSERT_TRUE(plat_setenv("KEZ_RESET_B", "env"));
    const char* keys[] = {"kez_reset_a", "RESET_B", "KEZ_RESET_C", "RESET_NEVER_SEEN"};
    uint32_t v1 = cfg_version();
    EXPECT_EQ(cfg_reset(keys, 4), 2);
    EXPECT_EQ(cfg_version(), v1 + 2);
    EXPECT_EQ(cfg_get("KEZ_RESET_A"), nullptr);
    EXPECT_STREQ(cfg_get("KEZ_RESET_B"), "env");  // the environment is untouched
    plat_setenv("KEZ_RESET_B", nullptr);
    EXPECT_EQ(cfg_get("KEZ_RESET_B"), nullptr);
}

TEST(CfgStore, DescriptionTable) {
    EXPECT_EQ(cfg_meta_at(-1), nullptr);
    EXPECT_EQ(cfg_meta_at(193), nullptr);
    std::set<std::string> keys;
    for (int i = 0; i < CFG_META_COUNT; i++) {
        const CfgMeta* m = cfg_meta_at(i);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->def, nullptr) << m->key;
        EXPECT_TRUE(keys.insert(m->key).second) << "duplicate " << m->key;
        // Every description's default is what cfg_value gives, but for the preset.
        if (strcmp(m->key, "GRAPHICS_PRESET") != 0) {
            EXPECT_STREQ(cfg_value((std::string("KEZ_") + m->key).c_str()), m->def) << m->key;
        }
    }
    EXPECT_STREQ(cfg_meta_at(0)->key, "WINDOW_MODE");
    EXPECT_STREQ(cfg_meta_at(52)->key, "BIND_A");
    EXPECT_STREQ(cfg_meta_at(77)->key, "P2_BIND_A");
    EXPECT_STREQ(cfg_meta_at(151)->key, "P4_BIND_SHAKE");
    EXPECT_STREQ(cfg_meta_at(152)->key, "MOTION");
    EXPECT_STREQ(cfg_meta_at(192)->key, "TRACE");

    const CfgMeta* fov = cfg_meta("kez_fov");
    ASSERT_NE(fov, nullptr);
    EXPECT_STREQ(fov->key, "FOV");
    EXPECT_STREQ(fov->def, "100");
    EXPECT_STREQ(fov->values, "70..140");
    EXPECT_EQ(fov->live, 1);
    EXPECT_EQ(cfg_meta("SPIN"), nullptr);  // a default without a description

    const CfgMeta* preset = cfg_meta("GRAPHICS_PRESET");
    ASSERT_NE(preset, nullptr);
    EXPECT_STREQ(preset->def, "recommended");
    EXPECT_STREQ(cfg_value("KEZ_GRAPHICS_PRESET"), "custom");
    EXPECT_EQ(preset->live, 0);
    EXPECT_EQ(cfg_meta("GPU_INDEX")->values, nullptr);
    EXPECT_STREQ(cfg_meta("LANG")->values,
                 "en-US|en-GB|ja|fr|fr-CA|de|it|es|es-419|pt-BR|nl|ko|zh-Hans|zh-Hant|auto");
}

// Writers append new keys from several threads while readers read a key that keeps changing.
TEST(CfgStore, ConcurrentChangesLoseNothing) {
    constexpr int THREADS = 6, KEYS = 20;
    struct Arg {
        int id;
        std::atomic<int>* bad;
    };
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    cfg_set("RACED", "a");
    static std::atomic<bool>* stop_p;
    stop_p = &stop;
    auto reader = [](void* p) {
        auto* a = (Arg*)p;
        while (!stop_p->load()) {
            const char* v = cfg_get("KEZ_RACED");
            if (!v || (strcmp(v, "a") != 0 && strcmp(v, "b") != 0)) a->bad->fetch_add(1);
        }
    };
    auto writer = [](void* p) {
        auto* a = (Arg*)p;
        char key[48];
        for (int k = 0; k < KEYS; k++) {
            snprintf(key, sizeof key, "RACE_%d_%d", a->id, k);
            cfg_set(key, key);
            cfg_set("RACED", (k & 1) ? "a" : "b");
        }
    };
    uint32_t v0 = cfg_version();
    Arg args[THREADS + 1];
    PlatThread* th[THREADS + 1];
    args[THREADS] = {THREADS, &bad};
    th[THREADS] = plat_thread_new(reader, &args[THREADS], "cfg reader");
    for (int t = 0; t < THREADS; t++) {
        args[t] = {t, &bad};
        th[t] = plat_thread_new(writer, &args[t], "cfg writer");
    }
    for (int t = 0; t < THREADS; t++) plat_thread_join(th[t]);
    stop = true;
    plat_thread_join(th[THREADS]);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(cfg_version(), v0 + THREADS * KEYS * 2);
    char key[48];
    for (int t = 0; t < THREADS; t++)
        for (int k = 0; k < KEYS; k++) {
            snprintf(key, sizeof key, "KEZ_RACE_%d_%d", t, k);
            const char* v = cfg_get(key);
            ASSERT_NE(v, nullptr) << key;
            EXPECT_STREQ(v, key + 4);
        }
}

}  // namespace

// cfg_int gives a 32-bit int and saturates as strtol does where long has 32 bits; a value out
// of range is named once.
TEST(CfgStore, IntegersSaturateAt32Bits) {
    struct Case {
        const char* value;
        int want;
        bool logged;
    };
    const Case cases[] = {
        {"2147483647", INT32_MAX, false},   {"-2147483648", INT32_MIN, false},
        {"2147483648", INT32_MAX, true},    {"3000000000", INT32_MAX, true},
        {"-3000000000", INT32_MIN, true},   {"0xffffffff", INT32_MAX, true},
        {"99999999999999999999999", INT32_MAX, true}, {"-0x80000001", INT32_MIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        cfg_set("WIDE", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfg_int("KEZ_WIDE"), c.want);
        EXPECT_EQ(cfg_int("KEZ_WIDE"), c.want);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.logged)
            EXPECT_EQ(err, std::string("[host] cfg: KEZ_WIDE '") + c.value + "' does not fit a 32-bit integer; " +
                               std::to_string(c.want) + " is used\n");
        else
            EXPECT_EQ(err, "");
    }
}
