// The diagnostic write watch: how KEZ_WATCH values arm (or refuse) the watchpoints, the frame
// window and its key mode, the line limit, the uniform bank, the marked command buffers and the
// write lines with their chain of writers. The platform's arming is replaced by a recorder (the
// hardware watchpoints of this machine may never fire); the hit hook is fed the slots, addresses
// and function starts a real hit would hand it. Every case checks the exact lines logged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/diag.h"
#include "nvn/gfx.h"
#include "run_util.h"

namespace {

// What fake_arm saw and what it must answer. The calls count tells "not asked to arm" apart from
// "asked with nothing"; ok is the result handed back, so a case sets it to 0 to play a machine
// that refuses watchpoints.
struct Armed {
    int calls = 0;
    int ok = 1;
    std::vector<uint64_t> addr;
    std::vector<int> len;
};
// Global because the arming hook is a plain function pointer and has no context argument to carry
// a recorder.
Armed g_armed;

// Takes the place of the platform's arming. It copies both arrays, so a case can compare them
// after the arming call has returned.
int fake_arm(const uint64_t* addr, const int* len, int n, PlatWatchFn fn) {
    g_armed.calls++;
    g_armed.addr.assign(addr, addr + n);
    g_armed.len.assign(len, len + n);
    // The cases call diag_watch_hit themselves, which stands for a real hit only as long as this
    // is the function the watch registers.
    EXPECT_EQ(fn, diag_watch_hit);
    return g_armed.ok;
}

// The settings the watch reads once, set for one case; the state reset around it.
struct WatchSettings {
    // A null argument leaves that setting unset. Construct this before diag_watch_init, which
    // reads the settings. The cases that build their value at run time keep it in a local declared
    // before this object, so the string outlives the destructor as well.
    WatchSettings(const char* watch, const char* key = nullptr, const char* log = nullptr, const char* from = nullptr,
          const char* frames = nullptr) {
        diag_watch_reset();
        g_armed = Armed{};
        diag_watch_arm = fake_arm;
        // Log lines carry the frame in progress, which is this counter plus one; that is why most
        // expected lines below say f1.
        gfx_counters.frames = 0;
        cfg_set("KEZ_WATCH", watch);
        cfg_set("KEZ_WATCH_KEY", key);
        cfg_set("KEZ_WATCH_LOG", log);
        cfg_set("KEZ_WATCH_FROM", from);
        cfg_set("KEZ_WATCH_FRAMES", frames);
    }
    // Runs also when a case ends early on a failed ASSERT, so neither settings nor the fake arming
    // leak into the next case of the same process.
    ~WatchSettings() {
        for (const char* k : {"KEZ_WATCH", "KEZ_WATCH_KEY", "KEZ_WATCH_LOG", "KEZ_WATCH_FROM", "KEZ_WATCH_FRAMES"})
            cfg_set(k, nullptr);
        diag_watch_reset();
        diag_watch_arm = plat_hw_watch;
    }
};

// The [host] lines logged while f runs, without the prefix.
template <class F>
std::vector<std::string> logged(F f) {
    // Only one stderr capture can be active at a time in gtest, so calls to this must not be
    // nested. Cases also wrap diag_watch_init in it and drop the result, to keep the arming lines
    // out of the lines they compare later.
    testing::internal::CaptureStderr();
    f();
    std::vector<std::string> out;
    for (std::string& l : lines_of(testing::internal::GetCapturedStderr()))
        if (l.rfind("[host] ", 0) == 0) out.push_back(l.substr(7));
    return out;
}

using Lines = std::vector<std::string>;

struct InitCase {
    const char* value;
    Lines lines;
    std::vector<uint64_t> addr;  // armed slots; empty: not armed
    // The expected diag_watch_on. It can be 1 with no armed slots: a bank value such as c20 is on
    // while it waits for its first bind.
    int on;
};

TEST(DiagWatch, SettingValuesArmOrRefuse) {
    // The address is hexadecimal with or without 0x, while the length follows C prefixes: +40 is
    // decimal (5 slots of 8 bytes), +0x4 is hexadecimal, and +010 is octal 8, hence one slot where
    // decimal 10 would need two. Ranges are widened to whole slots: 1006+0x4 covers 0x1006 to
    // 0x1009, crosses 0x1008 and so takes two. A range that would wrap past the top of 64 bits is
    // refused.
    const InitCase cases[] = {
        {"c21", {"[RED] watch: KEZ_WATCH=c21: uniform banks are c3..c20"}, {}, 0},
        {"c5x", {"[RED] watch: KEZ_WATCH=c5x: uniform banks are c3..c20"}, {}, 0},
        {"c2", {"[RED] watch: KEZ_WATCH=c2: uniform banks are c3..c20"}, {}, 0},
        {"c20", {"watch: waiting for the first uniform buffer bound at c20"}, {}, 1},
        {"xyz", {"[RED] watch: KEZ_WATCH=xyz: expected <hex address>[+<length>] or c<bank>"}, {}, 0},
        {"0", {"[RED] watch: KEZ_WATCH=0: expected <hex address>[+<length>] or c<bank>"}, {}, 0},
        {"1000+0", {"[RED] watch: KEZ_WATCH=1000+0: expected <hex address>[+<length>] or c<bank>"}, {}, 0},
        {"1000+8q", {"[RED] watch: KEZ_WATCH=1000+8q: expected <hex address>[+<length>] or c<bank>"}, {}, 0},
        {"ffffffffffffffff+16",
         {"[RED] watch: KEZ_WATCH=ffffffffffffffff+16: expected <hex address>[+<length>] or c<bank>"}, {}, 0},
        {"1000", {"watch: writes to 0x1000..0x1008 from frame 0"}, {0x1000}, 1},
        {"0x1004+4", {"watch: writes to 0x1000..0x1008 from frame 0"}, {0x1000}, 1},
        {"1006+0x4", {"watch: writes to 0x1000..0x1010 from frame 0"}, {0x1000, 0x1008}, 1},
        {"1000+40",
         {"watch: the range covers 5 slots, the first 4 are watched (32 bytes)",
          "watch: writes to 0x1000..0x1020 from frame 0"},
         {0x1000, 0x1008, 0x1010, 0x1018},
         1},
        {"1000+010", {"watch: writes to 0x1000..0x1008 from frame 0"}, {0x1000}, 1},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.value);
        // Built anew for each row, so an address recorded for one value cannot satisfy the check
        // of the next.
        WatchSettings s(c.value);
        EXPECT_EQ(logged([] { diag_watch_init(); }), c.lines);
        EXPECT_EQ(g_armed.addr, c.addr);
        EXPECT_EQ(g_armed.len, std::vector<int>(c.addr.size(), 8));
        EXPECT_EQ(diag_watch_on, c.on);
    }
}

TEST(DiagWatch, RefusedWatchpointsLeaveTheWatchOff) {
    WatchSettings s("2000+16");
    // Must follow the construction of s, which replaces g_armed and would set ok back to 1.
    g_armed.ok = 0;
    EXPECT_EQ(logged([] { diag_watch_init(); }), Lines{"[RED] watch: the hardware watchpoints could not be set up"});
    EXPECT_EQ(diag_watch_on, 0);
    // The queried range is the one asked for, so the 0 comes from the watch being off and not from
    // a miss.
    EXPECT_EQ(diag_watch_hits(0x2000, 8), 0);
}

TEST(DiagWatch, UnsetDoesNothing) {
    WatchSettings s(nullptr);
    EXPECT_EQ(logged([] { diag_watch_init(); }), Lines{});
    EXPECT_EQ(g_armed.calls, 0);
}

TEST(DiagWatch, HitsOverlapTheArmedRange) {
    // The length 10 is decimal: bytes 0x1008 to 0x1011, widened to two slots, which gives the end
    // 0x1018.
    WatchSettings s("1008+10");  // 0x1008..0x1018
    logged([] { diag_watch_init(); });
    // Both ranges exclude their end: 0x1000+8 stops right at 0x1008 and misses, one byte more
    // hits. A size of 0 acts like one byte, so 0x1007+0 misses and 0x1008+0 hits.
    struct {
        uint64_t a, n;
        int hit;
    } rows[] = {{0x1000, 8, 0}, {0x1000, 9, 1}, {0x1007, 0, 0}, {0x1008, 0, 1}, {0x1017, 1, 1},
                {0x1018, 4, 0}, {0x0, 0x2000, 1}, {0x1010, 0x100, 1}};
    for (auto& r : rows) EXPECT_EQ(diag_watch_hits(r.a, r.n), r.hit) << std::hex << r.a << "+" << r.n;
}

// Aligned to the slot size, so that slot i is exactly g_word[i]. It has to be real memory, since a
// write line prints the value found at the watched address.
alignas(8) uint64_t g_word[4];

uint64_t word_at(int i) { return (uint64_t)(uintptr_t)&g_word[i]; }

std::string hexs(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

// Watches g_word (host memory stands in for the guest word) from KEZ_WATCH.
std::string watch_value(int len) { return hexs(word_at(0)).substr(2) + "+" + std::to_string(len); }

TEST(DiagWatch, WriteLinesNameTheWriters) {
    const std::string v = watch_value(16);
    WatchSettings s(v.c_str());
    logged([] { diag_watch_init(); });
    // The low half is printed first: 3f800000 is 1 and 40000000 is 2, hence "(1 2)" although the
    // hexadecimal shows them the other way round.
    g_word[1] = 0x400000003f800000ull;  // 1.0 and 2.0
    // No translated-function map in this process: every start is host code. Consecutive host
    // functions are named once; the first keeps its offset.
    const uint64_t starts[] = {0x5000, 0x6000, 0x7000};
    const uint64_t none[] = {0};
    const Lines lines = logged([&] {
        // The offset is the hit address less the first start, 0x5010 - 0x5000 = 0x10. The three
        // host starts fold into one "host".
        diag_watch_hit(1, 0x5010, starts, 3);
        // With a count of 0 there is no writer to name, and the line ends in "by ?".
        diag_watch_hit(0, 0x1234, none, 0);
        diag_watch_hit(4, 0x1234, starts, 1);  // no such slot
    });
    EXPECT_EQ(lines, (Lines{"watch: f1 s0 write " + hexs(word_at(1)) + " = 400000003f800000 (1 2) by host (+0x10)",
                            "watch: f1 s0 write " + hexs(word_at(0)) + " = 0000000000000000 (0 0) by ?"}));
}

TEST(DiagWatch, LineLimitOfOneLogsTheLimitLineFirst) {
    const std::string v = watch_value(8);
    // The closing message takes up one line of the limit itself, so with a limit of 1 it replaces
    // the first write line and everything after it is silent.
    WatchSettings s(v.c_str(), nullptr, "1");
    logged([] { diag_watch_init(); });
    const uint64_t starts[] = {0x5000};
    const Lines lines = logged([&] {
        diag_watch_hit(0, 0x5004, starts, 1);
        diag_watch_note("after the limit");
        diag_watch_hit(0, 0x5004, starts, 1);
    });
    EXPECT_EQ(lines, Lines{"watch: 1 lines written, the rest of the run is not logged (KEZ_WATCH_LOG)"});
}

TEST(DiagWatch, LineLimitCountsEveryWatchLine) {
    const std::string v = watch_value(8);
    // Two notes and the closing message make the three. The line logged on arming does not count,
    // or only one note would fit.
    WatchSettings s(v.c_str(), nullptr, "3");
    logged([] { diag_watch_init(); });
    const Lines lines = logged([&] {
        for (int i = 0; i < 5; i++) diag_watch_note("n%d", i);
    });
    EXPECT_EQ(lines, (Lines{"watch: f1 s0 n0", "watch: f1 s0 n1",
                            "watch: 3 lines written, the rest of the run is not logged (KEZ_WATCH_LOG)"}));
}

TEST(DiagWatch, KeyModeLogsOnlyTheFramesAfterAPress) {
    const std::string v = watch_value(8);
    WatchSettings s(v.c_str(), "1", nullptr, nullptr, "3");
    EXPECT_EQ(logged([] { diag_watch_init(); }),
              Lines{"watch: writes to " + hexs(word_at(0)) + ".." + hexs(word_at(1)) +
                    "; each F12 in the game window logs the next 3 frame(s)"});
    const uint64_t starts[] = {0x5000};
    Lines lines = logged([&] {
        // The counter runs from 0 to 9, yet neither hits nor notes get through: in key mode the
        // window stays shut until a press.
        for (int f = 0; f < 10; f++) {
            gfx_counters.frames = (uint64_t)f;
            diag_watch_hit(0, 0x5000, starts, 1);
            diag_watch_note("frame");
        }
    });
    EXPECT_EQ(lines, Lines{}) << "no key press, no watch line";

    gfx_counters.frames = 10;  // the current frame is 11
    lines = logged([&] {
        // Pressed during frame 11, it opens the window at the next frame, so 12 to 14 for a length
        // of 3. The loop's first note (frame 11) and its last two (frames 15 and 16) fall outside.
        diag_watch_key();
        for (int f = 10; f < 16; f++) {
            gfx_counters.frames = (uint64_t)f;
            diag_watch_note("frame");
        }
    });
    EXPECT_EQ(lines, (Lines{"watch: F12: frames 12..14", "watch: f12 s0 frame", "watch: f13 s0 frame",
                            "watch: f14 s0 frame"}));
}

TEST(DiagWatch, FirstFrameSetsTheWindow) {
    const std::string v = watch_value(8);
    // The 0x prefix is honoured, so the window starts at frame 16. Counters 14 to 16 mean frames
    // 15 to 17, and the first is dropped.
    WatchSettings s(v.c_str(), nullptr, nullptr, "0x10");
    logged([] { diag_watch_init(); });
    const Lines lines = logged([&] {
        for (uint64_t f = 14; f < 17; f++) {
            gfx_counters.frames = f;
            diag_watch_note("frame");
        }
    });
    EXPECT_EQ(lines, (Lines{"watch: f16 s0 frame", "watch: f17 s0 frame"}));
}

TEST(DiagWatch, UniformBankArmsOnceOnTheFirstBindWithAnAddress) {
    WatchSettings s("c5");
    logged([] { diag_watch_init(); });
    const Lines lines = logged([] {
        // The first argument is the bank less 3, so 2 is c5. A null address does not use up the
        // first bind, or the real one below would be ignored.
        diag_watch_uniform(2, 0, 0x100);       // watched bank, null address: nothing
        diag_watch_uniform(3, 0x8010, 0x100);  // another bank
        // Only 32 of the 0x100 bytes are asked for. From 0x9004 they end at 0x9024, which touches
        // five slots, one more than can be armed.
        diag_watch_uniform(2, 0x9004, 0x100);  // arms 32 bytes from 0x9004
        diag_watch_uniform(2, 0xA000, 0x10);   // seen already
    });
    EXPECT_EQ(lines, (Lines{"watch: c5 first bound at 0x9004+0x100",
                            "watch: the range covers 5 slots, the first 4 are watched (32 bytes)",
                            "watch: writes to 0x9000..0x9020 from frame 0"}));
    EXPECT_EQ(g_armed.calls, 1);
    EXPECT_EQ(g_armed.addr, (std::vector<uint64_t>{0x9000, 0x9008, 0x9010, 0x9018}));
}

TEST(DiagWatch, UniformBufferOfSizeZeroCountsAs32Bytes) {
    WatchSettings s("c3");
    logged([] { diag_watch_init(); });
    // Index 0 is bank c3. The address is aligned, so 32 bytes fill exactly four slots.
    logged([] { diag_watch_uniform(0, 0x9000, 0); });
    EXPECT_EQ(g_armed.addr.size(), 4u);
}

TEST(DiagWatch, MarkedBuffersTheirHandlesAndSubmissions) {
    const std::string v = watch_value(8);
    WatchSettings s(v.c_str());
    logged([] { diag_watch_init(); });
    // Only the addresses of these matter, as identities of command buffers; their values are not
    // set.
    int a, b, c;
    const uint64_t handles[] = {0x11, 0x22, 0x33};
    const Lines lines = logged([&] {
        diag_watch_mark_cmd(&a);
        diag_watch_mark_cmd(&a);  // once
        diag_watch_mark_cmd(&b);
        diag_watch_end_cmd(&c, 0x99);  // never marked: ignored
        diag_watch_end_cmd(&a, 0x22);
        diag_watch_end_cmd(&a, 0x44);  // unmarked by the first end
        diag_watch_end_cmd(&b, 0x33);
        // The bracketed numbers are positions in the submitted array, so 0x22 shows as [1]. The
        // number after # is the same for both submissions and does not count these calls.
        diag_watch_submit(handles, 3);
        diag_watch_submit(handles, 1);
    });
    char ea[64], eb[64];
    snprintf(ea, sizeof ea, "watch: f1 s0 end cmdbuf %p -> handle 0x22", (void*)&a);
    snprintf(eb, sizeof eb, "watch: f1 s0 end cmdbuf %p -> handle 0x33", (void*)&b);
    EXPECT_EQ(lines, (Lines{ea, eb, "watch: f1 s0 submit #1: 3 handles, marked: [1]=0x22 [2]=0x33",
                            "watch: f1 s0 submit #1: 1 handles, marked: none"}));
}

TEST(DiagWatch, KeptHandlesDropTheOldestPast64) {
    const std::string v = watch_value(8);
    WatchSettings s(v.c_str());
    logged([] { diag_watch_init(); });
    int bufs[65];
    logged([&] {
        // Each buffer is ended before the next is marked, so one mark at most is open and only the
        // store of kept handles fills up.
        for (int i = 0; i < 65; i++) {
            diag_watch_mark_cmd(&bufs[i]);
            diag_watch_end_cmd(&bufs[i], 0x1000 + (uint64_t)i);
        }
    });
    // The oldest, the second oldest and the newest (0x1000 + 64 = 0x1040): the 65th handle must
    // push out the first and no other.
    const uint64_t handles[] = {0x1000, 0x1001, 0x1040};
    const Lines lines = logged([&] { diag_watch_submit(handles, 3); });
    EXPECT_EQ(lines, Lines{"watch: f1 s0 submit #1: 3 handles, marked: [1]=0x1001 [2]=0x1040"});
}

}  // namespace
