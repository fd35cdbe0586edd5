// One presented frame's work of the achievements and the cheats on the game's own bitfield in
// guest memory (a reservation of the platform layer at its address, so the readiness checks read
// the page-state map), beside the 768-byte memcmp that a frame without changes amounts to. The
// achievements are in the loaded state with nothing changing; the cheats run with all five off,
// then with the modes' cheat on (which taints the bench's own save profile).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "services/achievements.h"
#include "base/cfg.h"
#include "services/cheats.h"
#include "services/fs_save.h"
#include "platform/platform.h"
#include "start.h"
#include "services/unlocks.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr uint64_t PAGE = 0x10000;

uint8_t* bitfield() {
    static uint8_t* bits = [] {
        const uint64_t base = unlocks_game.addr & ~(PAGE - 1);
        void* at = (void*)(uintptr_t)base;
        if (!plat_mem_reserve(at, 2 * PAGE, 0) || !plat_mem_commit(at, 2 * PAGE)) return (uint8_t*)nullptr;
        static char dir[] = "/tmp/kez-cheat-bench-XXXXXX";
        if (!mkdtemp(dir)) return (uint8_t*)nullptr;
        atexit([] {
            std::error_code e;
            std::filesystem::remove_all(dir, e);
        });
        char a0[] = "kez-vantor", a1[] = "--profile";
        char* argv[] = {a0, a1, dir, nullptr};
        RtMode mode;
        if (!rt_configure(3, argv, &mode)) return (uint8_t*)nullptr;
        storage_init();
        return (uint8_t*)(uintptr_t)unlocks_game.addr;
    }();
    return bits;
}

void BM_memcmp_768(benchmark::State& state) {
    static uint8_t a[UNLOCK_BYTES], b[UNLOCK_BYTES];
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(memcmp(a, b, sizeof a));
    }
}

void BM_achievements_tick(benchmark::State& state) {
    uint8_t* bits = bitfield();
    if (!bits) {
        state.SkipWithError("no guest memory at the bitfield's address");
        return;
    }
    // A loaded save: a character, a racket and a court, then the settling frames.
    bits[5440 / 8] |= 0x80;
    bits[5632 / 8] |= 0x80;
    bits[5584 / 8] |= 0x80;
    for (int i = 0; i < 130; ++i) achievements_tick();
    for (auto _ : state) achievements_tick();
}

void BM_cheats_tick(benchmark::State& state) {
    if (!bitfield()) {
        state.SkipWithError("no guest memory at the bitfield's address");
        return;
    }
    cfg_set("CHEAT_UNLOCK_MODES", state.range(0) ? "1" : "0");
    cheats_tick();
    for (auto _ : state) cheats_tick();
    state.SetLabel(state.range(0) ? "modes on" : "all off");
}

}  // namespace

BENCHMARK(BM_memcmp_768);
BENCHMARK(BM_achievements_tick);
BENCHMARK(BM_cheats_tick)->Arg(0)->Arg(1);
