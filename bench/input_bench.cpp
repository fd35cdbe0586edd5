// A player poll while the input thread refreshes two virtual gamepads every 4 ms: four game
// threads poll at once (one player each: player 1 through its merged poll, players 2 to 4
// through their gamepad slots), beside an uncontended mutex and the 40-byte copy that a poll's
// result amounts to; and the GetNpadState host function on hand-built register records, one npad
// per thread.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstring>

#include "services/hid.h"
#include "core/hostfn.h"
#include "services/input.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

bool attach_pads() {
    InputPadList l;
    input_list_pads(&l);  // starts SDL and the input thread
    for (int i = 0; i < 2; ++i) {
        SDL_VirtualJoystickDesc d;
        memset(&d, 0, sizeof d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.vendor_id = i ? 0x054c : 0x045e;
        d.product_id = i ? 0x09cc : 0x02ea;
        d.button_mask = (1u << SDL_CONTROLLER_BUTTON_TOUCHPAD) - 1;
        d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        d.name = i ? "bench pad 2" : "bench pad 1";
        const int index = SDL_JoystickAttachVirtualEx(&d);
        if (index < 0) return false;
        SDL_Joystick* js = SDL_JoystickOpen(index);
        SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_A, 1);
        SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_LEFTX, 20000);
    }
    for (int i = 0; i < 20000; ++i) {
        input_list_pads(&l);
        if (l.count == 2) return true;
        plat_sleep_ms(1);
    }
    return false;
}

// The two virtual gamepads, attached once for all benchmarks of the process.
bool pads_ready() {
    static const bool ready = attach_pads();
    return ready;
}

void BM_PollPlayer(benchmark::State& state) {
    const bool ready = pads_ready();
    if (!ready) {
        state.SkipWithError("no virtual gamepads");
        return;
    }
    const int player = state.thread_index() % INPUT_MAX_PLAYERS;
    uint64_t b;
    int32_t lx, ly, rx, ry;
    for (auto _ : state) {
        input_poll_player(player, &b, &lx, &ly, &rx, &ry);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(lx);
    }
}
BENCHMARK(BM_PollPlayer)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetNpadState(benchmark::State& state) {
    const bool ready = pads_ready();
    static const GuestFn fn = hostfn_override("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj");
    if (!ready || !fn) {
        state.SkipWithError(ready ? "no GetNpadState override" : "no virtual gamepads");
        return;
    }
    const uint32_t id = (uint32_t)(state.thread_index() % INPUT_MAX_PLAYERS);
    NpadState out;
    alignas(64) Cpu c{};
    for (auto _ : state) {
        c.x[0] = (uint64_t)(uintptr_t)&out;
        c.x[1] = (uint64_t)(uintptr_t)&id;
        fn(&c);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetNpadState)->Threads(1)->Threads(4)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
    static PlatMutex m;
    for (auto _ : state) {
        plat_mutex_lock(&m);
        benchmark::ClobberMemory();
        plat_mutex_unlock(&m);
    }
}
BENCHMARK(BM_MutexUncontended);

void BM_Copy40(benchmark::State& state) {
    struct Out {
        uint64_t b;
        int32_t s[4];
        uint64_t pad[2];
    } src{}, dst{};
    static_assert(sizeof(Out) == 40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&src);
        memcpy(&dst, &src, sizeof dst);
        benchmark::DoNotOptimize(&dst);
    }
}
BENCHMARK(BM_Copy40);

}  // namespace
