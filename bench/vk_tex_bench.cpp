// Texture slot resolution on lavapipe (the device only makes the images; the figures are the
// CPU's): cached resolutions of 256 registered slots under the texture lock held across the pass,
// as a binding pass holds it, and beside them an nvn_hmap get of the same textures' 64-byte keys,
// what an uncached lookup pays for its first probe. Goal for the cached resolution: under 20 ns.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nvn/nvn_hmap.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_tex_records.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr int SLOTS = 256;

struct Setup {
    pool_t pool;
    std::vector<tex_t> tex;
    std::vector<TexKey> keys;
    nvn_hmap map;
};

Setup* setup() {
    static Setup* s = [] {
        bench_vk_device("vk_tex_bench");
        Setup* s = new Setup;
        s->pool = bench_gpu_pool((uint64_t)SLOTS << 16);
        nvn_hm_init(&s->map, sizeof(TexKey));
        s->tex.reserve(SLOTS);  // the map holds pointers into it
        for (int i = 0; i < SLOTS; i++) {
            const tex_t t = bench_rgba8(&s->pool, (int64_t)i << 16);
            s->tex.push_back(t);
            vk_texture_register(i, &t, nullptr);
            if (!vk_texture_by_id(i, nullptr, nullptr)) {
                fprintf(stderr, "vk_tex_bench: slot %d has no image\n", i);
                exit(1);
            }
            TexKey k;
            make_key(&t, &k);
            s->keys.push_back(k);
            nvn_hm_put(&s->map, &k, &s->tex.back());
        }
        return s;
    }();
    return s;
}

void BM_SlotResolveCached(benchmark::State& state) {
    setup();
    view_t v;
    int has;
    int id = 0;
    vk_texture_lock();
    for (auto _ : state) {
        const VkTexImage* img = vk_texture_by_id_locked(id, &v, &has);
        benchmark::DoNotOptimize(img);
        id = (id + 1) & (SLOTS - 1);
    }
    vk_texture_unlock();
}

void BM_HmapGet64ByteKey(benchmark::State& state) {
    const Setup* s = setup();
    int i = 0;
    for (auto _ : state) {
        void* p = nvn_hm_get(&s->map, &s->keys[(size_t)i]);
        benchmark::DoNotOptimize(p);
        i = (i + 1) & (SLOTS - 1);
    }
}

BENCHMARK(BM_SlotResolveCached);
BENCHMARK(BM_HmapGet64ByteKey);

}  // namespace
