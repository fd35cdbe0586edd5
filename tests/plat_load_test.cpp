// The machine-load sampler: its parsers over sample texts of /proc/stat, /proc/<pid>/stat, the
// thermal zones and the DRM counters (including the malformed ones), the choice of temperature,
// and the live sampler: -1 on a fresh record, figures in range once a busy thread has run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// The parsers read Linux's files.
#ifndef _WIN32
TEST(PlatLoad, ProcStatParser) {
    struct {
        const char* text;
        int ok;
        uint64_t total, idle;
    } rows[] = {
        {"cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 0 0\n", 1, 10 + 20 + 30 + 400 + 50 + 6 + 7 + 8, 450},
        {"cpu 1 2 3 4\n", 1, 10, 4},                      // an old kernel: no I/O wait
        {"intr 5\ncpu  1 1 1 1 1\n", 1, 5, 2},            // the line need not be the first
        {"cpu0 1 2 3 4 5\n", 0, 0, 0},                    // only per-processor lines
        {"cpu  1 2 3\n", 0, 0, 0},                        // too few fields
        {"cpu  a b c d\n", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (auto& r : rows) {
        uint64_t total = 0, idle = 0;
        EXPECT_EQ(plat_load_parse_stat(r.text, &total, &idle), r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_EQ(total, r.total) << r.text;
        EXPECT_EQ(idle, r.idle) << r.text;
    }
    EXPECT_EQ(plat_load_parse_stat(nullptr, nullptr, nullptr), 0);
}

TEST(PlatLoad, PidStatParserSkipsTheCommandName) {
    struct {
        const char* text;
        int ok;
        uint64_t ticks;
    } rows[] = {
        {"1234 (kez-vantor) S 1 1234 1234 0 -1 4194560 100 0 0 0 25 17 0 0 20 0 8 0 5 0 0\n", 1, 42},
        {"77 (a) b (c) R 1 2 3 4 5 6 7 8 9 10 1000 2000 0 0\n", 1, 3000},  // ')' in the name
        {"77 (x y) R 1 2 3 4 5 6 7 8 9 10 1 1\n", 1, 2},
        {"77 (short) R 1 2 3\n", 0, 0},
        {"no parenthesis here", 0, 0},
    };
    for (auto& r : rows) {
        uint64_t t = 0;
        EXPECT_EQ(plat_load_parse_pid_stat(r.text, &t), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(t, r.ticks) << r.text;
        }
    }
}

TEST(PlatLoad, TemperatureIsTheHighestZoneBelow150) {
    double c = 0;
    EXPECT_EQ(plat_load_parse_temp("45500\n", &c), 1);
    EXPECT_DOUBLE_EQ(c, 45.5);
    EXPECT_EQ(plat_load_parse_temp("-5000\n", &c), 1);
    EXPECT_DOUBLE_EQ(c, -5.0);
    EXPECT_EQ(plat_load_parse_temp("", &c), 0);
    EXPECT_EQ(plat_load_parse_temp("40 C\n", &c), 0);

    struct {
        std::vector<double> t;
        double want;
    } rows[] = {
        {{40, 55.5, 30}, 55.5},
        {{40, 150, 200}, 40},     // 150 and above are not read as temperatures
        {{150}, -1},
        {{}, -1},
        {{-10, -20}, -10},        // below zero is still a reading
        {{NAN, 33}, 33},
    };
    for (auto& r : rows) EXPECT_DOUBLE_EQ(plat_load_pick_temp(r.t.data(), (int)r.t.size()), r.want);
}

TEST(PlatLoad, DrmCounterNumbers) {
    double v = 0;
    EXPECT_EQ(plat_load_parse_number("37\n", &v), 1);
    EXPECT_DOUBLE_EQ(v, 37);
    EXPECT_EQ(plat_load_parse_number("8589934592\n", &v), 1);
    EXPECT_DOUBLE_EQ(v, 8589934592.0);
    EXPECT_EQ(plat_load_parse_number("busy\n", &v), 0);
    EXPECT_EQ(plat_load_parse_number("12 34\n", &v), 0);
}

#endif

#ifdef _WIN32
// The performance counters' instances as Windows names them: per process, adapter and engine.
TEST(PlatLoad, EngineLoadIsTheBusiestEngineTypeOfTheAdapter) {
    const PlatCounter v[] = {
        {"pid_100_luid_0x00000000_0x0000D1A2_phys_0_eng_0_engtype_3D", 30},
        {"pid_200_luid_0x00000000_0x0000D1A2_phys_0_eng_0_engtype_3D", 25},  // the same adapter's 3D: 55
        {"pid_100_luid_0x00000000_0x0000D1A2_phys_0_eng_3_engtype_VideoEncode", 40},
        {"pid_300_luid_0x00000000_0x0000BEEF_phys_0_eng_0_engtype_3D", 90},  // another adapter
        {"pid_400_luid_0x00000000_0x0000BEEF_phys_0_eng_0_engtype_3D", 70},
        {nullptr, 99},
    };
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(v, 6, "luid_0x00000000_0x0000d1a2"), 55);
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(v, 6, ""), 100);  // the other adapter's 160, capped
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(v, 6, nullptr), 100);
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(v, 6, "luid_0x00000000_0x00000001"), -1);
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(v, 0, ""), -1);

    // 32 adapter and engine pairs are kept; the values of a 33rd are dropped.
    std::vector<std::string> names;
    for (int i = 0; i < 33; i++) names.push_back("pid_1_luid_0x00000000_0x00000002_phys_0_eng_" + std::to_string(i) +
                                                 "_engtype_E" + std::to_string(i));
    std::vector<PlatCounter> many;
    for (int i = 0; i < 33; i++) many.push_back({names[i].c_str(), i < 32 ? 1.0 : 50.0});
    EXPECT_DOUBLE_EQ(plat_load_engine_pct(many.data(), 33, ""), 1);
}

TEST(PlatLoad, DedicatedMemoryOfTheAdapterOrTheLargest) {
    const double MiB = 1 << 20;
    const PlatCounter v[] = {
        {"luid_0x00000000_0x0000D1A2_phys_0", 512 * MiB},
        {"luid_0x00000000_0x0000D1A2_phys_1", 256 * MiB},
        {"luid_0x00000000_0x0000BEEF_phys_0", 2048 * MiB},
    };
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(v, 3, "luid_0x00000000_0x0000d1a2"), 768);
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(v, 3, ""), 2048);
    // An adapter filter that no instance matches leaves the figure unknown.
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(v, 3, "luid_0x00000000_0x00000001"), -1);
    const PlatCounter idle[] = {{"luid_0x00000000_0x0000D1A2_phys_0", 0}};
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(idle, 1, "luid_0x00000000_0x0000d1a2"), -1);
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(idle, 1, ""), 0);
    EXPECT_DOUBLE_EQ(plat_load_dedicated_mib(idle, 0, ""), -1);
}

// Wine has none of the counters: the figures stay -1 and nothing fails.
TEST(PlatLoad, MissingCountersLeaveMinusOne) {
    if (!plat_is_wine()) GTEST_SKIP() << "the counters exist on Windows itself";
    const uint8_t luid[8] = {0xA2, 0xD1, 0, 0, 0, 0, 0, 0};
    for (const uint8_t* id : {(const uint8_t*)nullptr, luid}) {
        PlatLoad* l = plat_load_open(id);
        ASSERT_NE(l, nullptr);
        float gpu = 0, vram = 0, total = 0, temp = 0;
        plat_gpu_load(l, &gpu, &vram);
        EXPECT_EQ(gpu, -1.f);
        EXPECT_EQ(vram, -1.f);
        plat_cpu_load(l, &total, nullptr, &temp);
        EXPECT_EQ(temp, -1.f);
        plat_load_close(l);
    }
}
#endif

TEST(PlatLoad, FreshRecordGivesMinusOneThenFiguresInRange) {
    PlatLoad* l = plat_load_open(nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->luid, "");
    float total = 0, proc = 0, temp = 0;
    plat_cpu_load(l, &total, &proc, &temp);
    EXPECT_EQ(total, -1.f);
    EXPECT_EQ(proc, -1.f);
    EXPECT_TRUE(temp == -1.f || (temp > -100.f && temp < 150.f)) << temp;

    // A busy thread until its own processor time has passed 30 ms, three of the system's clock
    // ticks (a fixed time is not enough where the machine is loaded and the thread barely runs), so
    // that the second sample has a period and some of the process's time in it. The bound is only
    // a hang's.
    std::atomic<int> stop{0};
    std::atomic<uint64_t> busy_ns{0};
    std::thread busy([&] {
        volatile uint64_t x = 0;
        const uint32_t me = plat_thread_id();
        while (!stop) {
            for (int i = 0; i < 100000; i++) x = x + 1;
            busy_ns = plat_thread_cpu_ns(me);
        }
    });
    for (const uint64_t end = plat_now_ms() + 60000; busy_ns < 30000000 && plat_now_ms() < end;) plat_sleep_ms(10);
    stop = 1;
    busy.join();
    plat_cpu_load(l, &total, &proc, &temp);
    EXPECT_GE(total, 0.f);
    EXPECT_LE(total, 100.f);
    EXPECT_GT(proc, 0.f);
    EXPECT_LE(proc, 100.f);

    float gpu = 0, vram = 0;
    plat_gpu_load(l, &gpu, &vram);
    EXPECT_TRUE(gpu == -1.f || (gpu >= 0.f && gpu <= 100.f)) << gpu;
    EXPECT_TRUE(vram == -1.f || vram >= 0.f) << vram;
    plat_load_close(l);
    plat_load_close(nullptr);

    // Null outputs and a null record are allowed.
    plat_cpu_load(nullptr, &total, nullptr, nullptr);
    EXPECT_EQ(total, -1.f);
}

TEST(PlatLoad, AdapterFilterText) {
    const uint8_t luid[8] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00};
    PlatLoad* l = plat_load_open(luid);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->luid, "luid_0x00000001_0x12345678");
    plat_load_close(l);
}

}  // namespace
