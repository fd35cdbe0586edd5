// The shader store: lookups that hit the cache (the cached hash, then a shared-lock chain walk)
// over 2,000 shaders from 1, 4 and 8 threads, beside the same shared lock taken around nothing;
// answer notes already made, with the table full (4,096 notes), from the same threads, beside the
// same anchor (a note made is one lookup by its key under that lock, as the draw path meets it);
// and a cold boot prewarm of 2,000 generated 20 KB entries on 1 and 8 threads (each run on a set
// of its own, so nothing is cached yet, and each module checked by the validator, as on a first run
// whose pipeline files hold no verdicts yet), beside reading the same files alone. Lookups in ns,
// prewarms and reads as shaders per second.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("items_per_second");

namespace fs = std::filesystem;

namespace {

constexpr int SHADERS = 2000;
constexpr size_t ENTRY_BYTES = 20 * 1024;
// A smoke run's sets are a tenth: each of their modules goes through the validator.
int shaders() { return bench_smoke() ? SHADERS / 10 : SHADERS; }

struct Entry {
    std::vector<uint8_t> ctl = std::vector<uint8_t>(272);
    std::vector<uint8_t> code = std::vector<uint8_t>(64);
    uint8_t key[32];
    std::string hex;
};

fs::path store_dir() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("kez-shstore-bench-" + std::to_string(plat_process_id())) / "shaders";
        fs::remove_all(p.parent_path());
        fs::create_directories(p);
        plat_setenv("KEZ_SHADER_DIR", p.c_str());
        static std::string top = p.parent_path().string();
        atexit([] {
            std::error_code ec;
            fs::remove_all(top, ec);
        });
        return p;
    }();
    return d;
}

// A valid module of ENTRY_BYTES: a vertex entry point named after seed (eight letters, so that
// every entry is a module of its own, which the validator checks) whose main is no-operation
// instructions and a return.
std::vector<uint32_t> module_of(uint32_t seed) {
    uint8_t name[8];
    for (int k = 0; k < 8; k++, seed /= 26) name[k] = (uint8_t)('a' + seed % 26);
    uint32_t w[2];
    memcpy(w, name, 8);
    std::vector<uint32_t> spv = {0x07230203, 0x00010000, 0, 5, 0,
                                 0x00020011, 1,                   // OpCapability Shader
                                 0x0003000E, 0, 1,                // OpMemoryModel Logical GLSL450
                                 0x0006000F, 0, 3, w[0], w[1], 0,  // OpEntryPoint Vertex %3 name
                                 0x00020013, 1,                   // %1 = OpTypeVoid
                                 0x00030021, 2, 1,                // %2 = OpTypeFunction %1
                                 0x00050036, 1, 3, 0, 2,          // %3 = OpFunction %1 None %2
                                 0x000200F8, 4};                  // %4 = OpLabel
    spv.resize(ENTRY_BYTES / 4 - 2, 0x00010000);                  // OpNop
    spv.push_back(0x000100FD);                                    // OpReturn
    spv.push_back(0x00010038);                                    // OpFunctionEnd
    return spv;
}

// A set of 2,000 entries of ~20 KB, written to the store.
std::vector<Entry> make_set(uint32_t set) {
    const fs::path dir = store_dir();
    const std::string refl = "{\"stage\": \"ps\", \"cbufs\": [{\"binding\": 1, \"slot\": 3}]}";
    std::vector<Entry> v(shaders());
    for (int i = 0; i < shaders(); i++) {
        Entry& e = v[i];
        const uint32_t magic = 0x98761234, version = 201, len = 64, seed = set << 16 | (uint32_t)i;
        memcpy(e.ctl.data(), &magic, 4);
        memcpy(e.ctl.data() + 4, &version, 4);
        memcpy(e.ctl.data() + 68, &len, 4);
        memcpy(e.code.data(), &seed, 4);
        gfx_shader_nvn2_key(e.ctl.data(), e.code.data(), 0, e.key);
        char hex[17];
        gfx_shader_hex(e.key, hex);
        e.hex = hex;
        const std::vector<uint32_t> spv = module_of(seed);
        std::ofstream(dir / (e.hex + ".spv"), std::ios::binary).write((const char*)spv.data(), (std::streamsize)ENTRY_BYTES);
        std::ofstream(dir / (e.hex + ".res.json"), std::ios::binary) << refl;
    }
    return v;
}

// The set of the prewarm on that many threads, written on first use.
const std::vector<Entry>& prewarm_set(int threads) {
    static std::vector<Entry> sets[65];
    if (sets[threads].empty()) sets[threads] = make_set(100 + (uint32_t)threads);
    return sets[threads];
}

// Cold: one run on a set of its own, nothing of it in the cache.
void BM_PrewarmCold(benchmark::State& state) {
    const int threads = (int)state.range(0);
    const std::vector<Entry>& set = prewarm_set(threads);
    std::vector<std::array<uint8_t, 32>> ids(shaders());
    for (int i = 0; i < shaders(); i++) memcpy(ids[i].data(), set[i].key, 32);
    std::vector<const GfxShader*> out(shaders());
    for (auto _ : state) gfx_shader_prewarm(reinterpret_cast<const uint8_t(*)[32]>(ids.data()), shaders(), out.data(), threads);
    int loaded = 0;
    for (const GfxShader* s : out) loaded += s != nullptr;
    if (loaded != shaders()) state.SkipWithError("not every shader loaded");
    state.SetItemsProcessed(shaders());
}

BENCHMARK(BM_PrewarmCold)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The prewarm's files read again, both of each entry, with the store's reader and no record built.
void BM_ReadFilesAlone(benchmark::State& state) {
    const int threads = (int)state.range(0);
    const std::vector<Entry>& set = prewarm_set(threads);
    const std::string dir = store_dir().string();
    for (auto _ : state) {
        std::atomic<int> next{0};
        struct Ctx {
            std::atomic<int>* next;
            const std::string* dir;
            const std::vector<Entry>* set;
        };
        auto work = [](void* arg) {
            auto* ctx = (Ctx*)arg;
            for (int i; (i = ctx->next->fetch_add(1)) < shaders();) {
                for (const char* ext : {".res.json", ".spv"}) {
                    uint64_t n;
                    char* b = plat_file_read((*ctx->dir + "/" + (*ctx->set)[i].hex + ext).c_str(), &n);
                    benchmark::DoNotOptimize(b);
                    free(b);
                }
            }
        };
        Ctx ctx{&next, &dir, &set};
        std::vector<PlatThread*> th;
        for (int t = 0; t < threads; t++) th.push_back(plat_thread_new(work, &ctx, "read alone"));
        for (PlatThread* t : th) plat_thread_join(t);
    }
    state.SetItemsProcessed(state.iterations() * shaders());
}
BENCHMARK(BM_ReadFilesAlone)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lookups that hit: every control copy keyed once beforehand.
std::vector<Entry>& hit_set() {
    static std::vector<Entry> set = [] {
        std::vector<Entry> v = make_set(300);
        for (Entry& e : v)
            if (!gfx_shader_get(GFX_STAGE_FS, e.ctl.data(), e.code.data(), 64, nullptr, nullptr)) abort();
        return v;
    }();
    return set;
}

void BM_GetHit(benchmark::State& state) {
    std::vector<Entry>& set = hit_set();
    size_t i = (size_t)state.thread_index() * 251;
    for (auto _ : state) {
        Entry& e = set[i % shaders()];
        benchmark::DoNotOptimize(gfx_shader_get(GFX_STAGE_FS, e.ctl.data(), e.code.data(), 64, nullptr, nullptr));
        i++;
    }
}
BENCHMARK(BM_GetHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Every pair of 22 hit-set shaders noted once (more than the table holds): the table is full.
void fill_notes() {
    static const bool done = [] {
        std::vector<Entry>& set = hit_set();
        for (int i = 0; i < 22; i++) {
            const GfxShader* s = gfx_shader_get(GFX_STAGE_FS, set[i].ctl.data(), set[i].code.data(), 64, nullptr, nullptr);
            for (int fout = 0; fout < 2; fout++)
                for (int slot = 0; slot < 32; slot++)
                    for (int type = 0; type < 3; type++) gfx_shader_answer_note(s, fout, slot, type);
        }
        return true;
    }();
    (void)done;
}

void BM_NoteKnown(benchmark::State& state) {
    fill_notes();
    std::vector<Entry>& set = hit_set();
    // Output notes of the 21st shader: among the last the table took (4,031 notes before the
    // last), the far end of a scan in the order they came.
    const GfxShader* s = gfx_shader_get(GFX_STAGE_FS, set[20].ctl.data(), set[20].code.data(), 64, nullptr, nullptr);
    int slot = state.thread_index() % 32;
    uint64_t notes = 0;
    for (auto _ : state) {
        gfx_shader_answer_note(s, 1, slot, 2);
        slot = (slot + 1) & 31;
        notes++;
    }
    if (!notes) state.SkipWithError("no note made");
}
BENCHMARK(BM_NoteKnown)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

PlatMutex g_lock;
void BM_SharedLockAlone(benchmark::State& state) {
    for (auto _ : state) {
        plat_mutex_lock_shared(&g_lock);
        benchmark::ClobberMemory();
        plat_mutex_unlock_shared(&g_lock);
    }
}
BENCHMARK(BM_SharedLockAlone)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
