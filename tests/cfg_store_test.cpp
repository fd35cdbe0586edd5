// The settings store in this process: precedence of the environment over stored values over
// defaults, the typed readers, switches, the description table and concurrent changes.
// Nothing here reads or writes kez.ini (see cfg_file_test for that).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/cfg.h"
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
    EXPECT_EQ(cfg_meta_at(194), nullptr);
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
    EXPECT_STREQ(cfg_meta_at(193)->key, "TRACE");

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
    EXPECT_STREQ(cfg_value("KEZ_GRAPHICS_PRESET"), "recommended");  // one default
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

// The program's choices come from the device's bring-up while other threads read the settings, and
// the menu takes them over on its own thread: a reader sees no value or the chosen one, never a
// torn entry, and every choice is the user's after the take-over.
TEST(CfgStore, ChoicesMadeAndTakenOverWhileOthersRead) {
    constexpr int KEYS = 40;
    static std::atomic<bool> stop{false};
    static std::atomic<int> bad{0};
    auto reader = [](void*) {
        char key[48];
        while (!stop.load()) {
            for (int k = 0; k < KEYS; k++) {
                snprintf(key, sizeof key, "KEZ_CHOSEN_RACE_%d", k);
                const char* v = cfg_get(key);
                if (v && strcmp(v, "c") != 0) bad.fetch_add(1);
            }
        }
    };
    auto chooser = [](void*) {
        char key[48];
        for (int k = 0; k < KEYS; k++) {
            snprintf(key, sizeof key, "CHOSEN_RACE_%d", k);
            cfg_set_chosen(key, "c");
        }
    };
    auto taker = [](void*) {
        while (!stop.load()) cfg_take_chosen();
    };
    PlatThread* r = plat_thread_new(reader, nullptr, "cfg reader");
    PlatThread* t = plat_thread_new(taker, nullptr, "cfg taker");
    PlatThread* c = plat_thread_new(chooser, nullptr, "cfg chooser");
    plat_thread_join(c);
    stop = true;
    plat_thread_join(t);
    plat_thread_join(r);
    EXPECT_EQ(bad.load(), 0);
    cfg_take_chosen();
    std::vector<std::string> names;
    for (int k = 0; k < KEYS; k++) names.push_back("KEZ_CHOSEN_RACE_" + std::to_string(k));
    std::vector<const char*> keys;
    for (const std::string& n : names) keys.push_back(n.c_str());
    EXPECT_EQ(cfg_reset(keys.data(), KEYS), KEYS);  // all the user's now
    for (const char* k : keys) EXPECT_STREQ(cfg_get(k), "c") << k;  // the choice reads again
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

// Mend: numeric settings were read by a dozen hand-written parsers that took -1, 2^64 and "2abc"
// silently (KEZ_REC_DELAY_US=99999999999999999999 overflowed into a run that never ended). One
// checked parser takes them all: the value whole and within the setting's range, else the reader's
// default and one line naming the setting, its value and what is used.
TEST(CfgStore, NumericSettingsGoThroughOneCheckedParser) {
    struct Case {
        const char* key;  // without the prefix
        const char* value;  // null: unset
        int64_t def, lo, hi, want;
        const char* range;  // the refusal's range text, null when nothing is said
    } cases[] = {
        {"REC_DELAY_US", nullptr, 0, 0, 1000000, 0, nullptr},
        {"REC_DELAY_US", "", 0, 0, 1000000, 0, nullptr},
        {"REC_DELAY_US", "250", 0, 0, 1000000, 250, nullptr},
        {"REC_DELAY_US", "99999999999999999999", 0, 0, 1000000, 0, "from 0 to 1000000; 0"},
        {"REC_DELAY_US", "2147483647", 0, 0, 1000000, 0, "from 0 to 1000000; 0"},
        {"REPLAY_THREADS", "abc", -1, 0, 16, -1, "from 0 to 16; -1"},
        {"REPLAY_THREADS", "16", -1, 0, 16, 16, nullptr},
        {"REPLAY_THREADS", "17", -1, 0, 16, -1, "from 0 to 16; -1"},
        {"WB_FENCE_LIMIT", "abc", 65536, 0, 1ll << 32, 65536, "from 0 to 4294967296; 65536"},
        {"WB_FENCE_LIMIT", "0x100000", 65536, 0, 1ll << 32, 0x100000, nullptr},
        {"PIPE_PREWARM_BLOCK_MS", "18446744073709551616", 3000, -1, 600000, 3000, "from -1 to 600000; 3000"},
        {"PIPE_PREWARM_BLOCK_MS", "-1", 3000, -1, 600000, -1, nullptr},
        {"PIPE_PREWARM_BLOCK_MS", "-2", 3000, -1, 600000, 3000, "from -1 to 600000; 3000"},
        {"DUMP", "-1", 0, 0, 1ll << 48, 0, "from 0 to 281474976710656; 0"},
        {"DUMP", "2abc", 0, 0, 1ll << 48, 0, "from 0 to 281474976710656; 0"},
        // Mend: a leading zero read as octal (KEZ_VSYNC_HZ=060 gave 48 Hz without a word): decimal.
        {"DUMP", "012", 0, 0, 1ll << 48, 12, nullptr},
        {"VSYNC_HZ", "060", 60, 30, 240, 60, nullptr},
        {"VSYNC_HZ", "0144", 60, 30, 240, 144, nullptr},
        {"VSYNC_HZ", "-060", 60, 30, 240, 60, "from 30 to 240; 60"},
        {"VSYNC_HZ", "0x3c", 60, 30, 240, 60, nullptr},
        {"VSYNC_HZ", "0X78", 60, 30, 240, 120, nullptr},
        {"VSYNC_HZ", "0x", 60, 30, 240, 60, "from 30 to 240; 60"},
        {"VSYNC_HZ", "089", 60, 30, 240, 89, nullptr},
        {"VSYNC_HZ", "29", 60, 30, 240, 60, "from 30 to 240; 60"},
        {"VSYNC_HZ", "240", 60, 30, 240, 240, nullptr},
        {"SHADOW_SCALE", "-1", 2, 1, 4, 2, "from 1 to 4; 2"},
        {"SHADOW_SCALE", " 3", 2, 1, 4, 2, "from 1 to 4; 2"},
        {"SHADOW_SCALE", "+3", 2, 1, 4, 2, "from 1 to 4; 2"},
        {"SHADOW_SCALE", "3 ", 2, 1, 4, 2, "from 1 to 4; 2"},
        {"SHADOW_SCALE", "-", 2, 1, 4, 2, "from 1 to 4; 2"},
        {"VRAM_LIMIT_MIB", "1.5", 0, 0, 1ll << 44, 0, "from 0 to 17592186044416; 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(unset)"));
        const std::string name = std::string("KEZ_") + c.key;
        cfg_set(c.key, c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfg_num(name.c_str(), c.def, c.lo, c.hi), c.want);
        EXPECT_EQ(cfg_num(name.c_str(), c.def, c.lo, c.hi), c.want);  // said once
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.range)
            EXPECT_EQ(err, "[host] cfg: " + name + "=" + c.value + " is not a whole number " + c.range + " is used\n");
        else
            EXPECT_EQ(err, "");
        int64_t out = 0;
        EXPECT_EQ(cfg_parse_num(c.value, c.lo, c.hi, &out), c.value && *c.value && !c.range);
        cfg_set(c.key, nullptr);
    }
    // The environment wins over the file, and is checked the same way.
    cfg_set("VSYNC_HZ", "120");
    ASSERT_TRUE(plat_setenv("KEZ_VSYNC_HZ", "1e3"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_num("KEZ_VSYNC_HZ", 60, 30, 240), 60);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: KEZ_VSYNC_HZ=1e3 is not a whole number from 30 to 240; 60 is used\n");
    plat_setenv("KEZ_VSYNC_HZ", nullptr);
    EXPECT_EQ(cfg_num("KEZ_VSYNC_HZ", 60, 30, 240), 120);
    cfg_set("VSYNC_HZ", nullptr);
}

TEST(CfgStore, RealSettingsGoThroughTheCheckedParser) {
    struct Case {
        const char* value;
        double want;
        bool refused;
    } cases[] = {
        {"1.1", 1.1, false}, {"0.8", 0.8, false}, {"1.2", 1.2, false}, {".9", 0.9, false}, {"1", 1, false},
        {"nan", 1, true},    {"inf", 1, true},    {"-inf", 1, true},   {"0x1p0", 1, true},  {"1.3", 1, true},
        {"1,1", 1, true},    {" 1", 1, true},     {"1e0", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        cfg_set("COLOR_GAMMA", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfg_real("KEZ_COLOR_GAMMA", 1, 0.8, 1.2), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.refused ? std::string("[host] cfg: KEZ_COLOR_GAMMA=") + c.value + " is not a number from 0.8 to 1.2; 1 is used\n"
                            : "");
    }
    cfg_set("COLOR_GAMMA", nullptr);
}

// The names the start-up calls unknown: every KEZ_ name the program's sources (and the sample
// game's) read, and every switch read by rt_knob (or its once-only wrapper), must be known, or a correct setting would be
// called a typo.
TEST(CfgStore, EveryNameTheSourcesReadIsKnown) {
    namespace fs = std::filesystem;
    const std::regex quoted("\"KEZ_([A-Z0-9_]+)\""), knob("(?:rt_knob\\(|knob_once\\(&\\w+, )\"([A-Z0-9_]+)\"");
    std::set<std::string> unknown;
    int files = 0;
    for (const char* top : {"runtime", "sample"})
        for (const auto& e : fs::recursive_directory_iterator(fs::path(KEZ_SOURCE_DIR) / top)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            files++;
            std::ifstream in(e.path());
            // Neither pattern spans lines: only the lines that can hold a name go through the
            // regular expressions, which cost tens of seconds over the whole sources unoptimised.
            for (std::string line; std::getline(in, line);) {
                if (line.find("KEZ_") == std::string::npos && line.find("knob") == std::string::npos) continue;
                for (const std::regex* re : {&quoted, &knob})
                    for (std::sregex_iterator m(line.begin(), line.end(), *re), end; m != end; ++m)
                        if (!cfg_known((*m)[1].str().c_str())) unknown.insert((*m)[1].str() + " in " + e.path().filename().string());
            }
        }
    EXPECT_GT(files, 100);
    EXPECT_EQ(unknown, std::set<std::string>{});
    // Any case and the prefix are accepted; a near miss is not.
    EXPECT_TRUE(cfg_known("kez_fov"));
    EXPECT_TRUE(cfg_known("P4_BIND_SHAKE"));
    EXPECT_FALSE(cfg_known("KEZ_FOVV"));
    EXPECT_FALSE(cfg_known(""));
}

namespace {

// The line a refused value gives, or "" when nothing is said.
// The value comes through the environment: the store's 256 entries would not hold one for every
// row the tests read.
std::string word_read(const char* key, const char* value, std::string* used) {
    const std::string name = std::string("KEZ_") + key;
    plat_setenv(name.c_str(), value);
    testing::internal::CaptureStderr();
    *used = cfg_word(name.c_str());
    const std::string again = cfg_word(name.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    if (again != *used) err += "(a second read gave " + again + ")";
    plat_setenv(name.c_str(), nullptr);
    return err;
}

}  // namespace

// Mend: about twenty settings read as words took a bad value or dropped it without a word
// (KEZ_WINDOW_SIZE=99999x99999 gave 1920x1080, KEZ_FRAMEGEN=11 ran 10x, KEZ_HDR=abc asked for
// HDR, KEZ_FPS_LIMIT=1000000 was taken, KEZ_UPSCALER=FSR gave bilinear). One reader takes them
// all from one table: an accepted value as it is, anything else as the default, named once in
// one line with what is used. Words match exactly, as the readers compare them.
TEST(CfgStore, WordSettingsNameEveryRefusedValue) {
    struct Case {
        const char* key;
        const char* value;
        const char* used;
        const char* why;  // what the line says the value is not; null: nothing is said
    } cases[] = {
        {"WINDOW_MODE", "fullscreen", "fullscreen", nullptr},
        {"WINDOW_MODE", "Fullscreen", "windowed", "one of windowed, borderless, fullscreen"},
        {"FULLSCREEN", "yes", "0", "one of 0, 1"},
        {"WINDOW_SIZE", "800x600", "800x600", nullptr},
        {"WINDOW_SIZE", "99999x99999", "1920x1080", "a size WIDTHxHEIGHT from 640x360 to 7680x4320"},
        {"WINDOW_SIZE", "639x480", "1920x1080", "a size WIDTHxHEIGHT from 640x360 to 7680x4320"},
        {"WINDOW_SIZE", "800x600 ", "1920x1080", "a size WIDTHxHEIGHT from 640x360 to 7680x4320"},
        {"WINDOW_SIZE", "800", "1920x1080", "a size WIDTHxHEIGHT from 640x360 to 7680x4320"},
        {"FPS_LIMIT", "144", "144", nullptr},
        {"FPS_LIMIT", "display", "display", nullptr},
        {"FPS_LIMIT", "1000000", "60", "one of display, unlimited, a whole number from 30 to 1000"},
        {"FPS_LIMIT", "29", "60", "one of display, unlimited, a whole number from 30 to 1000"},
        {"FRAMEGEN", "3", "3", nullptr},
        {"FRAMEGEN", "auto", "auto", nullptr},
        {"FRAMEGEN", "abc", "off", "one of off, 120, monitor, auto, unlimited, a whole number from 1 to 10"},
        {"FRAMEGEN", "11", "off", "one of off, 120, monitor, auto, unlimited, a whole number from 1 to 10"},
        {"HDR", "abc", "0", "one of 0, 1"},
        {"HDR", "1", "1", nullptr},
        {"ASPECT", "Stretch", "fit", "one of fit, stretch"},
        {"UPSCALER", "FSR", "fsr", "one of fsr, bilinear"},
        {"UPSCALER", "bilinear", "bilinear", nullptr},
        {"SMAA", "ultra", "medium", "one of off, low, medium, high"},
        {"SMAA", "HIGH", "medium", "one of off, low, medium, high"},
        {"PERF_OVERLAY", "on", "off", "one of off, fps, full"},
        {"PERF_LOG", "yes", "1", "one of 0, 1"},
        {"AUDIO_CHANNELS", "7.1", "auto", "one of auto, stereo, 5.1"},
        {"STREAM_QUALITY", "max", "balanced", "one of performance, balanced, quality"},
        {"STREAM_CODEC", "hevc", "auto", "one of auto, av1, h264, vp8"},
        {"STREAM_STUN", "stun:127.0.0.1:3478", "stun:127.0.0.1:3478", nullptr},
        {"STREAM_STUN", "stun:a\"b", "stun:stun.l.google.com:19302", "a STUN address stun:HOST:PORT"},
        {"STREAM_STUN", "turn:host:1", "stun:stun.l.google.com:19302", "a STUN address stun:HOST:PORT"},
        {"MENU_TEST", "100:20", "100:20", nullptr},
        {"GPL", "false", "1", "one of 0, 1"},
        {"OUTPUT_RES", "900", "900", nullptr},
        {"OUTPUT_RES", "0", "auto", "one of auto, a whole number from 1 to 100000"},
        {"RENDER_SCALE", "0", "100", "one of game, a whole number from 1 to 200"},
        {"ANISO", "32", "8", "one of game, 2, 4, 8, 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::string used;
        const std::string err = word_read(c.key, c.value, &used);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(err, c.why ? std::string("[host] cfg: KEZ_") + c.key + "=" + c.value + " is not " + c.why + "; " +
                                   c.used + " is used\n"
                             : "");
    }
    // An empty default: the line says what that leaves.
    struct Unset {
        const char *key, *value, *left;
    } unset[] = {
        {"MENU_TEST", "abc", "is not FRAME or FRAME:FRAMES_PER_PAGE; the menu test stays off"},
    };
    for (const Unset& c : unset) {
        std::string used = "?";
        EXPECT_EQ(word_read(c.key, c.value, &used), std::string("[host] cfg: KEZ_") + c.key + "=" + c.value + " " + c.left + "\n");
        EXPECT_EQ(used, "");
    }
    // A set menu language other than Portuguese has always meant English.
    std::string lang;
    EXPECT_EQ(word_read("MENU_LANG", "fr", &lang), "[host] cfg: KEZ_MENU_LANG=fr is not one of en, pt-BR, pt; en is used\n");
    EXPECT_EQ(lang, "en");
    // The environment is checked the same way and wins; cfg_on reads a switch as used.
    cfg_set("HDR", "1");
    ASSERT_TRUE(plat_setenv("KEZ_HDR", "on"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_on("KEZ_HDR"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] cfg: KEZ_HDR=on is not one of 0, 1; 0 is used\n");
    plat_setenv("KEZ_HDR", nullptr);
    EXPECT_EQ(cfg_on("KEZ_HDR"), 1);
    cfg_set("HDR", nullptr);
    EXPECT_EQ(cfg_on("KEZ_GPL"), 1);  // unset: graphics pipeline libraries stay on, as the menu shows it
    EXPECT_STREQ(cfg_meta("GPL")->def, "1");
    // The switches of the table read through cfg_bool and rt_knob keep their meaning (anything but
    // "0" is on; "ab" picks a variant) and are named when their row does not take the value.
    struct Knob {
        const char *key, *value, *def;
        int want;
        const char* line;
    } knobs[] = {
        {"FLUSH_SPAN", "abc", "0", 1, "[host] cfg: KEZ_FLUSH_SPAN=abc is not one of 0, 1; 1 is used\n"},
        {"PIPE_PREBUILD", "no", "1", 1, "[host] cfg: KEZ_PIPE_PREBUILD=no is not one of 0, 1; 1 is used\n"},
        {"PIPE_PREBUILD", "0", "1", 0, ""},
        {"PIPE_PREBUILD", "ab", "1", 2, ""},
    };
    for (const Knob& k : knobs) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        cfg_set(k.key, k.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rt_knob(k.key, k.def), k.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        cfg_set(k.key, nullptr);
    }
    cfg_set("REPLAY_CHECK", "word");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_bool("KEZ_REPLAY_CHECK"), 1);
    cfg_set("REPLAY_CHECK", "0");
    EXPECT_EQ(cfg_bool("KEZ_REPLAY_CHECK"), 0);
    cfg_set("FRAME_QUEUE", "yes");
    EXPECT_EQ(cfg_on("KEZ_FRAME_QUEUE"), 0);  // a setting of the menu: its default, as the menu shows
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: KEZ_REPLAY_CHECK=word is not one of 0, 1; 1 is used\n"
              "[host] cfg: KEZ_FRAME_QUEUE=yes is not one of 0, 1; 0 is used\n");
    cfg_set("REPLAY_CHECK", nullptr);
    cfg_set("FRAME_QUEUE", nullptr);
    // A name without a row reads as cfg_value.
    cfg_set("FREE_TEXT_UNDER_TEST", "anything at all");
    EXPECT_STREQ(cfg_word("KEZ_FREE_TEXT_UNDER_TEST"), "anything at all");
    cfg_set("FREE_TEXT_UNDER_TEST", nullptr);
}

// Every row of the table: its default is accepted, every value its menu row offers is accepted,
// and a value outside gives the default with one line naming the setting.
TEST(CfgStore, EveryWordSettingTakesItsDefaultAndItsMenuValues) {
    int rows = 0;
    for (int i = 0; const char* key = cfg_word_key(i); i++, rows++) {
        SCOPED_TRACE(key);
        const std::string name = std::string("KEZ_") + key;
        if (cfg_from_env(name.c_str())) continue;  // the test run's own (KEZ_UPDATE_CHECK=0)
        const char* def = cfg_value(name.c_str());
        if (*def) {
            EXPECT_TRUE(cfg_accepts(key, def)) << def;
        }
        const CfgMeta* m = cfg_meta(key);
        if (m && m->values && !strstr(m->values, "..")) {
            std::string vals = m->values;
            for (size_t at = 0;;) {
                const size_t bar = vals.find('|', at);
                const std::string v = vals.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
                EXPECT_TRUE(cfg_accepts(key, v.c_str())) << v;
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
        }
        std::string used;
        const std::string err = word_read(key, "not-a-value", &used);
        EXPECT_EQ(used, strcmp(key, "MENU_LANG") == 0 ? "en" : def);  // a set language: English (above)
        EXPECT_EQ(err.rfind("[host] cfg: " + name + "=not-a-value is not ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_GT(rows, 60);
    // Every description with a list of words has a row: the menu never writes what its reader refuses.
    for (int i = 0; const CfgMeta* m = cfg_meta_at(i); i++) {
        if (!m->values || strstr(m->values, "..")) continue;
        bool found = false;
        for (int k = 0; const char* key = cfg_word_key(k); k++) found = found || strcmp(key, m->key) == 0;
        EXPECT_TRUE(found) << m->key;
    }
    // Settings with a range and no row take any decimal number the range holds.
    EXPECT_TRUE(cfg_accepts("KEZ_VOLUME", "37.5"));
    EXPECT_TRUE(cfg_accepts("volume", "100"));
    EXPECT_FALSE(cfg_accepts("KEZ_VOLUME", "abc"));
    EXPECT_FALSE(cfg_accepts("KEZ_VOLUME", "101"));
    EXPECT_TRUE(cfg_accepts("KEZ_COLOR_GAMMA", "0.95"));
    EXPECT_FALSE(cfg_accepts("KEZ_COLOR_GAMMA", "nan"));
    EXPECT_TRUE(cfg_accepts("KEZ_SAVE_PROFILE", "any name"));
}

// Values past a range that are brought to its nearer bound rather than refused (volume, nits):
// named with the bound used; a value that is no number gives the default.
TEST(CfgStore, ClampedRealsNameWhatTheyBringIn) {
    struct Case {
        const char* value;
        double want;
        const char* line;
    } cases[] = {
        {"1000", 1000, nullptr},
        {"50", 80, "KEZ_HDR_PEAK_NITS=50 is below 80; 80 is used"},
        {"-5", 80, "KEZ_HDR_PEAK_NITS=-5 is below 80; 80 is used"},
        {"1e40", 10000, "KEZ_HDR_PEAK_NITS=1e40 is above 10000; 10000 is used"},
        {"abc", 1000, "KEZ_HDR_PEAK_NITS=abc is not a number from 80 to 10000; 1000 is used"},
        {"nan", 1000, "KEZ_HDR_PEAK_NITS=nan is not a number from 80 to 10000; 1000 is used"},
        {"1e400", 1000, "KEZ_HDR_PEAK_NITS=1e400 is not a number from 80 to 10000; 1000 is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        cfg_set("HDR_PEAK_NITS", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfg_real_clamped("KEZ_HDR_PEAK_NITS", 1000, 80, 10000), c.want);
        EXPECT_EQ(cfg_real_clamped("KEZ_HDR_PEAK_NITS", 1000, 80, 10000), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line ? "[host] cfg: " + std::string(c.line) + "\n" : "");
    }
    cfg_set("HDR_PEAK_NITS", nullptr);
}

// A default that stands for something other than its number is named by what it means ("-1 is
// used" told nothing); decimal numbers keep their leading zeros decimal.
TEST(CfgStore, RefusalsSayWhatIsUsed) {
    cfg_set("GPU_INDEX", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_num("KEZ_GPU_INDEX", -1, 0, 63, "the automatic choice is used"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: KEZ_GPU_INDEX=x is not a whole number from 0 to 63; the automatic choice is used\n");
    cfg_set("GPU_INDEX", nullptr);
    struct Dec {
        const char* text;
        int ok;
        int64_t v;
    } dec[] = {{"012", 1, 12}, {"-7", 1, -7}, {"0x10", 0, 0}, {"", 0, 0}, {"-", 0, 0}, {"1 ", 0, 0}, {"+1", 0, 0},
               {"99999999999999999999", 0, 0}};
    for (const Dec& d : dec) {
        int64_t v = 0;
        EXPECT_EQ(cfg_parse_dec(d.text, -100, 100, &v), d.ok) << d.text;
        if (d.ok) {
            EXPECT_EQ(v, d.v) << d.text;
        }
    }
}

// Readers of live settings on other threads while the menu changes them: every read is an
// accepted value or the default, never a torn or refused one.
TEST(CfgStore, WordReadsWhileTheValueChanges) {
    static std::atomic<bool> stop{false};
    static std::atomic<int> bad{0};
    auto reader = [](void*) {
        while (!stop.load()) {
            const char* v = cfg_word("KEZ_SMAA");
            if (strcmp(v, "low") != 0 && strcmp(v, "high") != 0 && strcmp(v, "medium") != 0) bad.fetch_add(1);
        }
    };
    testing::internal::CaptureStderr();
    PlatThread* th[2] = {plat_thread_new(reader, nullptr, "word reader"), plat_thread_new(reader, nullptr, "word reader")};
    for (int i = 0; i < 2000; i++) cfg_set("SMAA", i % 3 == 0 ? "low" : i % 3 == 1 ? "ultra" : "high");
    stop = true;
    for (PlatThread* t : th) plat_thread_join(t);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.load(), 0);
    // Said once, or by each thread that raced to say it first.
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 3) << err;
    cfg_set("SMAA", nullptr);
}

// Every word or switch the sources read through cfg_word or cfg_on has a row of the table (a name
// without one would be read unchecked).
TEST(CfgStore, EveryWordTheSourcesReadHasARow) {
    namespace fs = std::filesystem;
    const std::regex word("cfg_(?:word|on)\\(\"KEZ_([A-Z0-9_]+)\"\\)");
    std::set<std::string> rows, missing;
    for (int i = 0; const char* key = cfg_word_key(i); i++) rows.insert(key);
    int reads = 0;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KEZ_SOURCE_DIR) / "runtime")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("cfg_") == std::string::npos) continue;
            for (std::sregex_iterator m(line.begin(), line.end(), word), end; m != end; ++m, ++reads)
                if (!rows.count((*m)[1].str())) missing.insert((*m)[1].str() + " in " + e.path().filename().string());
        }
    }
    EXPECT_GT(reads, 30);
    EXPECT_EQ(missing, std::set<std::string>{});
}

namespace {

// Every call in the sources, outside the settings store, that matches re: capture 1 the key, the
// rest as the expression captures them; with the file and line.
struct SourceRead {
    std::string where;
    std::vector<std::string> parts;
};
std::vector<SourceRead> source_reads(const std::regex& re) {
    namespace fs = std::filesystem;
    std::vector<SourceRead> out;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KEZ_SOURCE_DIR) / "runtime")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        if (e.path().parent_path().filename() == "base" && e.path().stem() == "cfg") continue;
        std::ifstream in(e.path());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            n++;
            if (line.find("KEZ_") == std::string::npos) continue;
            for (std::sregex_iterator m(line.begin(), line.end(), re), end; m != end; ++m) {
                SourceRead r{e.path().filename().string() + ":" + std::to_string(n), {}};
                for (size_t i = 1; i < m->size(); i++) r.parts.push_back((*m)[i].str());
                out.push_back(r);
            }
        }
    }
    return out;
}

bool has_word_row(const std::string& key) {
    for (int i = 0; const char* k = cfg_word_key(i); i++)
        if (key == k) return true;
    return false;
}

}  // namespace

// Mend: settings with accepted values were read around the checked readers (KEZ_SMAA=HIGH was
// "medium" in the log while its own raw read skipped SMAA; KEZ_AUDIO_OFF=0 turned the sound off;
// KEZ_DLSS_PRESET took any text). A setting that has a list or a range is read only through
// cfg_word, cfg_on, cfg_bool, rt_knob or the number readers, which name what they refuse; whether
// it is set at all is asked with cfg_is_set. The environment is read through the store alone.
TEST(CfgStore, SettingsWithValuesAreReadOnlyThroughTheCheckedReaders) {
    std::set<std::string> raw;
    for (const SourceRead& r : source_reads(std::regex("cfg_(get|value|int|double)\\(\"KEZ_([A-Z0-9_]+)\"\\)"))) {
        const std::string& key = r.parts[1];
        const CfgMeta* m = cfg_meta(key.c_str());
        // The trace list names what it does not know itself (one item at a time).
        if (key == "TRACE") continue;
        if (has_word_row(key) || (m && m->values)) raw.insert("cfg_" + r.parts[0] + " of KEZ_" + key + " in " + r.where);
    }
    for (const SourceRead& r : source_reads(std::regex("getenv\\w*\\(\"KEZ_([A-Z0-9_]+)\"")))
        if (r.parts[0] != "REEXEC") raw.insert("getenv of KEZ_" + r.parts[0] + " in " + r.where);  // the restart's own
    EXPECT_EQ(raw, std::set<std::string>{});
}

// Mend: one setting had two defaults and ranges (KEZ_HDR_PAPER_WHITE: 203 in 80..1000 for the game,
// 115 in 80..10000 for the picture). Every reader of a number passes the same default and range,
// and where the settings table describes a range, that range and its default.
TEST(CfgStore, EveryNumberSettingHasOneDefaultAndOneRange) {
    const std::regex call("\\b\\w+\\(\"KEZ_([A-Z0-9_]+)\",\\s*(-?[0-9.]+),\\s*(-?[0-9.]+),\\s*(-?[0-9.]+)[,)]");
    std::map<std::string, std::set<std::string>> seen;
    std::set<std::string> off_table;
    int reads = 0;
    for (const SourceRead& r : source_reads(call)) {
        reads++;
        const std::string& key = r.parts[0];
        seen[key].insert(r.parts[1] + " in " + r.parts[2] + ".." + r.parts[3]);
        const CfgMeta* m = cfg_meta(key.c_str());
        if (!m || !m->values || !strstr(m->values, "..") || !*m->def) continue;
        const std::string range = m->values;
        const size_t dots = range.find("..");
        if (strtod(m->def, nullptr) != strtod(r.parts[1].c_str(), nullptr) ||
            strtod(range.substr(0, dots).c_str(), nullptr) != strtod(r.parts[2].c_str(), nullptr) ||
            strtod(range.substr(dots + 2).c_str(), nullptr) != strtod(r.parts[3].c_str(), nullptr))
            off_table.insert("KEZ_" + key + " " + r.parts[1] + " in " + r.parts[2] + ".." + r.parts[3] + " at " + r.where +
                             ", the table: " + m->def + " in " + m->values);
    }
    EXPECT_GE(reads, 30);
    std::set<std::string> twice;
    for (const auto& [key, ways] : seen)
        if (ways.size() > 1) twice.insert("KEZ_" + key);
    EXPECT_EQ(twice, std::set<std::string>{});
    EXPECT_EQ(off_table, std::set<std::string>{});
    // The readers that take the table's range and default agree with it, named when brought in.
    cfg_set("HDR_PAPER_WHITE", "1000");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_described_real("KEZ_HDR_PAPER_WHITE"), 500);
    cfg_set("HDR_PAPER_WHITE", "abc");
    EXPECT_EQ(cfg_described_real("KEZ_HDR_PAPER_WHITE"), 115);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: KEZ_HDR_PAPER_WHITE=1000 is above 500; 500 is used\n"
              "[host] cfg: KEZ_HDR_PAPER_WHITE=abc is not a number from 80 to 500; 115 is used\n");
    cfg_set("HDR_PAPER_WHITE", nullptr);
    EXPECT_EQ(cfg_described_real("KEZ_HDR_PEAK_NITS"), 1000);
}

// Mend: KEZ_GRAPHICS_PRESET had two defaults: unset, the run applied the recommended settings
// while the menu showed "custom". One default, as the run takes it, for the menu and every reader.
TEST(CfgStore, OneDefaultForTheGraphicsPreset) {
    EXPECT_STREQ(cfg_value("KEZ_GRAPHICS_PRESET"), "recommended");
    EXPECT_STREQ(cfg_word("KEZ_GRAPHICS_PRESET"), "recommended");
    EXPECT_STREQ(cfg_meta("GRAPHICS_PRESET")->def, "recommended");
    // No description keeps a default of its own beside the defaults table's.
    for (int i = 0; const CfgMeta* m = cfg_meta_at(i); i++) {
        const std::string name = "KEZ_" + std::string(m->key);
        if (!cfg_is_set(name.c_str())) {
            EXPECT_STREQ(m->def, cfg_value(name.c_str())) << m->key;
        }
    }
}
