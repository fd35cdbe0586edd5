// The option rows' delayed save and the program's end: a change still waiting for its save when
// the program ends is saved by the end, once, whichever thread gets there first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/rt.h"
#include "ui/options.h"

namespace {

std::atomic<int> g_saves{0};
std::atomic<uint64_t> g_now{1'000'000'000};

void quiet() {}

void seams() {
    OptSeams s{};
    s.now = [] { return g_now.load(); };
    s.save = [] {
        g_saves++;
        return 1;
    };
    opt_seams(&s);
    for (const char* hook : {"saves", "pipelines", "play time", "statistics", "dump", "screenshots"})
        rt_exit_seam(hook, quiet);
    g_saves = 0;
}

}  // namespace

// Mend: a menu change made within the 0.4 s before the window closed was lost: its save was due
// after the end. The end saves what waits, and only what waits.
TEST(MenuoptExit, TheEndSavesAChangeThatWaits) {
    seams();
    rt_exit_saves();
    EXPECT_EQ(g_saves, 0);
    opt_save_soon();
    EXPECT_EQ(opt_save_tick(0), 1);  // not yet due
    rt_exit_saves();
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(opt_save_tick(0), 0);  // nothing left for the rows
    EXPECT_EQ(g_saves, 1);
}

// The rows' save on the present thread and the end's on the window thread at once: every change
// made is saved by one of them, and a taken save is never made twice.
TEST(MenuoptExit, TheRowsAndTheEndTakeEachWaitingSaveOnce) {
    seams();
    constexpr int CHANGES = 2000;
    std::atomic<bool> done{false};
    std::thread rows([&] {
        for (int i = 0; i < CHANGES; i++) {
            opt_save_soon();
            if (i % 2) {
                g_now += 500'000'000;  // due
                opt_save_tick(0);
            }
        }
        done = true;
    });
    int ends = 0;
    while (!done || ends == 0) {
        rt_exit_saves();
        ends++;
    }
    rows.join();
    rt_exit_saves();  // the last change, when the rows' thread made it after the end's last look
    EXPECT_GE(g_saves.load(), 1);
    EXPECT_LE(g_saves.load(), CHANGES);
    EXPECT_EQ(opt_save_tick(1), 0);
    const int saves = g_saves;
    rt_exit_saves();
    EXPECT_EQ(g_saves.load(), saves);
}
