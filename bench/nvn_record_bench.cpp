// The commands of a typical draw (program, three state binds, four texture binds, two uniform
// buffer binds, an indexed draw) recorded through the guest dispatch as the game calls them,
// beside rec alone writing the same ten records. Items are commands; per_command is the time of
// one.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/hostfn.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_ops.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("items_per_second,per_command");

namespace {

constexpr int kDraws = 256;
constexpr int kPerDraw = 10;

// The window is sealed over one fake module whose code never runs: dispatch only compares
// addresses with it.
constexpr uint64_t FAKE_MODULE = 0x100000000ull;
void fake_function(Cpu*) {}
const uint64_t fake_addrs[] = {FAKE_MODULE + 0x100};
const GuestFn fake_fns[] = {fake_function};
const RtModule fake_module = {"main", FAKE_MODULE, 0x1000, fake_addrs, fake_fns, 1};

// The entry points are registered before the window is sealed. Google Benchmark may run a
// benchmark function several times while it settles on an iteration count, so a later pass finds
// the window sealed and skips that step.
void setup() {
    nvn_procs_register();
    if (!hostfn_sealed()) hostfn_seal_modules(&fake_module, 1);
}

struct Game {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    prog_t prog{};
    // The sizes match what the floor copies per state: 8 bytes for blend and ds, 4 for poly.
    uint8_t blend[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ds[8] = {1}, poly[4] = {2};
    cmd_t* o() { return (cmd_t*)storage; }
    // Guest registers hold plain 64-bit host addresses here, so a pointer is passed as its integer
    // value.
    uint64_t a(const void* p) { return (uint64_t)(uintptr_t)p; }
};

void report(benchmark::State& st) {
    const double cmds = (double)st.iterations() * kDraws * kPerDraw;
    st.SetItemsProcessed(st.iterations() * kDraws * kPerDraw);
    // kIsRate divides the count by the elapsed time and kInvert turns the result over, which
    // leaves seconds per command.
    st.counters["per_command"] = benchmark::Counter(cmds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Entry point addresses, looked up once before the timed loop so that the search by name is not
// measured. The fields share one type, so an initialiser out of order would compile and call the
// wrong function.
struct Proc {
    uint64_t program, blend, ds, poly, tex, ubo, draw;
};

void BM_typical_draw_dispatched(benchmark::State& st) {
    setup();
    Game g;
    alignas(64) Cpu cpu{};
    cpu.x[0] = g.a(g.storage);
    nvnp_nvnCommandBufferInitialize(&cpu);
    const Proc p = {nvn_proc_address("nvnCommandBufferBindProgram"), nvn_proc_address("nvnCommandBufferBindBlendState"),
                    nvn_proc_address("nvnCommandBufferBindDepthStencilState"),
                    nvn_proc_address("nvnCommandBufferBindPolygonState"), nvn_proc_address("nvnCommandBufferBindTexture"),
                    nvn_proc_address("nvnCommandBufferBindUniformBuffer"), nvn_proc_address("nvnCommandBufferDrawElements")};
    const uint64_t cb = g.a(g.storage);
    for (auto _ : st) {
        // Rewinding to the start of the segment makes each iteration overwrite the same memory, so
        // the recording does not grow with the iteration count.
        g.o()->cur = g.o()->seg;
        for (int d = 0; d < kDraws; d++) {
            rt_call(&cpu, p.program, 3, cb, g.a(&g.prog), 0x1f);
            rt_call(&cpu, p.blend, 2, cb, g.a(g.blend));
            rt_call(&cpu, p.ds, 2, cb, g.a(g.ds));
            rt_call(&cpu, p.poly, 2, cb, g.a(g.poly));
            // Stage 4, slot t, handle 0x100000 + t: the values the floor stores in stage, first
            // and h[0].
            for (int t = 0; t < 4; t++) rt_call(&cpu, p.tex, 4, cb, 4, t, 0x100000 + t);
            rt_call(&cpu, p.ubo, 5, cb, 0, 0, 0x10000, 256);
            rt_call(&cpu, p.ubo, 5, cb, 4, 0, 0x20000, 256);
            rt_call(&cpu, p.draw, 5, cb, 4, 2, 36, 0x30000);
        }
        benchmark::ClobberMemory();
    }
    report(st);
    // The dispatched calls pass their arguments through this Cpu, so x[0] is loaded again before
    // Finalize.
    cpu.x[0] = cb;
    nvnp_nvnCommandBufferFinalize(&cpu);
}
BENCHMARK(BM_typical_draw_dispatched);

// The floor: the same records written by rec with their fields and emulated sizes.
void BM_typical_draw_rec_only(benchmark::State& st) {
    // No setup() here: rec is called directly, and the Cpu serves just Initialize and Finalize.
    Game g;
    Cpu cpu{};
    cpu.x[0] = g.a(g.storage);
    nvnp_nvnCommandBufferInitialize(&cpu);
    cmd_t* o = g.o();
    for (auto _ : st) {
        o->cur = o->seg;
        for (int d = 0; d < kDraws; d++) {
            auto bp = (p_bind_program*)rec(o, OP_BIND_PROGRAM, sizeof(p_bind_program));
            bp->prog = &g.prog;
            bp->stages = 0x1f;
            const struct {
                int kind;
                const uint8_t* src;
                size_t n;
            } states[3] = {{0, g.blend, 8}, {5, g.ds, 8}, {4, g.poly, 4}};
            for (const auto& s : states) {
                auto bs = (p_bind_state*)rec(o, OP_BIND_STATE, sizeof(p_bind_state));
                bs->kind = s.kind;
                memcpy(bs->bytes, s.src, s.n);
            }
            for (int t = 0; t < 4; t++) {
                // The emulated size is stored before the rec call it belongs to: 20 for a texture
                // or uniform buffer bind, 48 for the draw.
                o->hw_next = 20;
                auto bt = (p_bind_handles*)rec(o, OP_BIND_TEX, 32);
                bt->stage = 4;
                bt->first = t;
                bt->n = 1;
                bt->h[0] = 0x100000 + (uint64_t)t;
            }
            // u = 0 gives stage 0 at 0x10000 and u = 1 gives stage 4 at 0x20000, as in the two
            // dispatched binds.
            for (int u = 0; u < 2; u++) {
                o->hw_next = 20;
                *(p_bind_buf*)rec(o, OP_BIND_UBO, sizeof(p_bind_buf)) = {u * 4, 0, 0x10000u * (u + 1), 256};
            }
            o->hw_next = 48;
            *(p_draw_idx*)rec(o, OP_DRAW_IDX, sizeof(p_draw_idx)) = {4, 2, 36, 0, 0, 1, 0x30000};
        }
        benchmark::ClobberMemory();
    }
    report(st);
    cpu.x[0] = g.a(g.storage);
    nvnp_nvnCommandBufferFinalize(&cpu);
}
BENCHMARK(BM_typical_draw_rec_only);

}  // namespace
