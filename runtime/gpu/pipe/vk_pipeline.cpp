// Pipelines and shaders: the boot prewarm. Before the guest starts, the pipelines that earlier runs
// recorded in the keys file are built again, so that the first frames neither stall nor skip
// draws: the shaders the records name are loaded on as many threads as there are processors, one
// low job is queued per record, and the jobs are built on "pipe prewarm" threads until the time
// budget ends; the "pipe worker" threads finish the rest in the background. A device that cannot
// come up leaves its "vk:" lines and nothing else: the back end decides what that means.
//
// The records are read and freed under the module lock; the prewarm threads, the workers and the
// waiting boot thread meet on the module lock and `done_cv`.
#include "gpu/pipe/vk_pipeline.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_backend.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline_rec.h"

namespace {

constexpr int PREWARM_THREADS_MAX = 64;

void free_records() {
    plat_mutex_lock(&P.lock);
    free(K.file);
    K.file = nullptr;
    K.file_n = 0;
    plat_mutex_unlock(&P.lock);
}

const char* keys_path() { return K.path[0] ? K.path : "<none>"; }

void warm_thread(void*) { warm_builder(); }

// The 32-byte ids of the shaders the records name, sorted, each once; *n gets their number.
uint8_t (*record_ids(const KeyRec* r, size_t n_rec, size_t* n))[32] {
    uint8_t(*ids)[32] = (uint8_t(*)[32])malloc((2 * n_rec + 1) * 32);
    *n = 0;
    if (!ids) return nullptr;
    for (size_t i = 0; i < n_rec; i++) {
        memcpy(ids[(*n)++], r[i].vs, 32);
        if (r[i].has_fs == 1) memcpy(ids[(*n)++], r[i].fs, 32);
    }
    qsort(ids, *n, 32, id_cmp);
    size_t u = 0;
    for (size_t i = 0; i < *n; i++)
        if (!u || id_cmp(ids[u - 1], ids[i]) != 0) memmove(ids[u++], ids[i], 32);
    *n = u;
    return ids;
}

const GfxShader* loaded(const uint8_t (*ids)[32], const GfxShader** shaders, size_t n, const uint8_t id[32]) {
    const void* at = bsearch(id, ids, n, 32, id_cmp);
    return at ? shaders[(const uint8_t(*)[32])at - ids] : nullptr;
}

struct Queued {
    uint32_t jobs, already, dropped, points;
};

// Records of points whose vertex shader sizes none are refused, as a draw's table miss refuses
// them; each vertex shader is looked at once.
bool points_drawable(const KeyRec& r, const GfxShader* vs, std::unordered_map<const GfxShader*, bool>* memo) {
    if (vk_pipeline_topology(r.s.prim) != VK_PRIMITIVE_TOPOLOGY_POINT_LIST) return true;
    const auto m = memo->find(vs);
    if (m != memo->end()) return m->second;
    const bool ok = vk_pipeline_vs_sizes_points(vs) != 0;
    (*memo)[vs] = ok;
    return ok;
}

// Step by step under the module lock, with `loading` set so that the last job to end does not
// report the prebuild done before every job is queued.
Queued queue_records(const KeyRec* recs, size_t n_rec, const uint8_t (*ids)[32], const GfxShader** shaders,
                     size_t n_ids) {
    Queued q{};
    std::vector<uint64_t> gone;
    std::unordered_map<const GfxShader*, bool> points;
    plat_mutex_lock(&P.lock);
    K.loading = 1;
    for (size_t i = 0; i < n_rec; i++) {
        const KeyRec& r = recs[i];
        const GfxShader* vs = loaded(ids, shaders, n_ids, r.vs);
        const GfxShader* fs = r.has_fs == 1 ? loaded(ids, shaders, n_ids, r.fs) : nullptr;
        if (!vs || (r.has_fs == 1 && !fs)) {
            q.dropped++;
            gone.push_back(vk_pipeline_key_rec_hash(&r));
            continue;
        }
        if (!points_drawable(r, vs, &points)) {
            q.points++;
            continue;
        }
        VkPipeState s = r.s;
        s.vs = vs;
        s.fs = fs;
        s.gs = s.tcs = s.tes = nullptr;
        GKey k;
        const uint64_t h = gkey_fill(&s, &k);
        if (pipe_find(&k, sizeof k, h)) {
            q.already++;
            continue;
        }
        int queued = 0;
        const Pipe* p = pipe_miss(&s, &k, h, 2, &queued);
        if (queued) q.jobs++;
        else if (p && p->info.pipeline) K.built++;  // no worker could start: built here
        else K.failed++;
    }
    K.loading = 0;
    // Records of shaders the store no longer has would be read at every start: the next save
    // writes the file without them.
    vk_pipeline_keys_drop(gone.data(), gone.size());
    plat_mutex_unlock(&P.lock);
    if (q.points)
        rt_log("vk_pipeline: prewarm: %u point records not built: their vertex shader writes no point size", q.points);
    if (!gone.empty() && K.path[0])
        rt_log("vk_pipeline: prewarm: %zu records name shaders the store no longer has: %s drops them at the next save",
               gone.size(), K.path);
    return q;
}

}  // namespace

void vk_pipeline_prewarm() {
    // The null back end runs without a GPU; synchronous builds have no keys file to build from.
    if (!vk_pipeline_async_on() || gfx_backend_for(rt_config()->gpu) == &gfx_null_backend) return;
    if (!rt_knob("PIPE_PREBUILD", "1")) {
        ensure_init();  // drops the records, and says so
        return;
    }
    const uint64_t start = plat_now_ms();
    plat_mutex_lock(&P.lock);
    K.warm = 1;
    plat_mutex_unlock(&P.lock);
    const int up = ensure_init();
    plat_mutex_lock(&P.lock);
    KeyRec* recs = K.file;
    const size_t n_rec = K.file_n;
    if (!up) K.warm = 0;  // the start-up that succeeds later drops the records it reads
    plat_mutex_unlock(&P.lock);
    if (!up || !recs || !n_rec) {
        rt_log("vk_pipeline: prewarm: no pipeline keys (%s)", keys_path());
        free_records();
        return;
    }

    // The shaders, each loaded once.
    size_t n_ids = 0;
    uint8_t(*ids)[32] = record_ids(recs, n_rec, &n_ids);
    const GfxShader** shaders = (const GfxShader**)calloc(n_ids ? n_ids : 1, sizeof *shaders);
    if (!ids || !shaders) {
        rt_log("vk_pipeline: prewarm: out of memory for %zu records; nothing built", n_rec);
        free(ids);
        free(shaders);
        free_records();
        return;
    }
    const int cpus = plat_cpu_usable();
    gfx_shader_prewarm(ids, n_ids, shaders, cpus);
    const uint64_t t0 = plat_now_ms();
    plat_mutex_lock(&P.lock);
    K.t0 = t0;
    plat_mutex_unlock(&P.lock);

    // The vertex-stage libraries built from now on cover every recorded pairing.
    if (P.gpl) {
        uint64_t pairs = 0, reads = 0;
        for (size_t i = 0; i < n_rec; i++) {
            if (recs[i].has_fs != 1) continue;
            const GfxShader* vs = loaded(ids, shaders, n_ids, recs[i].vs);
            const GfxShader* fs = loaded(ids, shaders, n_ids, recs[i].fs);
            if (!vs || !fs) continue;
            reads += vk_pipeline_vs_outs_note(vs, fs);
            pairs++;
        }
        double avg = 0;
        const uint32_t n_vs = vk_pipeline_vs_outs_census(&avg);
        rt_log("vk_pipeline: vertex output unions: %u vertex shaders, %.2f locations each; %llu pairs read %.2f each",
               n_vs, avg, (unsigned long long)pairs, pairs ? (double)reads / (double)pairs : 0.0);
    }

    const Queued q = queue_records(recs, n_rec, ids, shaders, n_ids);
    free(ids);
    free(shaders);

    // The budget: none when builds are synchronous on this device or the setting is -1.
    const VkPipeDevice dev = vk_pipeline_build_device();
    const int sync = vk_pipeline_rules(&dev, nullptr, nullptr, cfg_get("KEZ_PIPE_SYNC")).sync;
    const int block_ms = (int)cfg_num("KEZ_PIPE_PREWARM_BLOCK_MS", 3000, -1, 600000);
    const uint64_t queued_at = plat_now_ms();
    const int64_t deadline = sync || block_ms < 0 ? 0 : (int64_t)queued_at + block_ms;
    plat_mutex_lock(&P.lock);
    K.deadline_ms = deadline;
    plat_mutex_unlock(&P.lock);
    const VkCtx* c = vk_ctx();
    const char* device = c ? c->props.deviceName : "no device";
    if (q.jobs) rt_log("vk_pipeline: prewarming %u pipelines on %s (budget %d ms)...", q.jobs, device, block_ms);

    int threads = 0;
    if (q.jobs && block_ms != 0 && !sync && cpus > 0) {
        PlatThread* th[PREWARM_THREADS_MAX];
        const int want = cpus < PREWARM_THREADS_MAX ? cpus : PREWARM_THREADS_MAX;
        for (int i = 0; i < want; i++)
            if ((th[threads] = plat_thread_new(warm_thread, nullptr, "pipe prewarm"))) threads++;
        for (int i = 0; i < threads; i++) plat_thread_join(th[i]);
    }
    if (block_ms != 0 && !threads) {
        warm_builder();
        threads = 1;
    }

    plat_mutex_lock(&P.lock);
    while (K.left) {
        if (deadline) {
            const uint64_t now = plat_now_ms();
            if ((int64_t)now > deadline) break;
            plat_cond_wait_ns(&A.done_cv, &P.lock, ((uint64_t)(deadline - (int64_t)now) + 1) * 1000000ull);
        } else {
            plat_cond_wait_ns(&A.done_cv, &P.lock, 100 * 1000000ull);
        }
    }
    const uint32_t left = K.left, built = K.built, failed = K.failed;
    plat_mutex_unlock(&P.lock);
    const uint64_t end = plat_now_ms();
    if (left) {
        rt_log("vk_pipeline: prewarm: %u pipelines built in %.0f ms (%u remaining continuing in background)", built,
               (double)(end - t0), left);
    } else {
        rt_log("vk_pipeline: prewarm: %zu records in %s: %u pipelines built, %u failed, %u already built, %u dropped "
               "(shader neither cached nor stored); shaders %.0f ms, pipelines %.0f ms on %d threads, total %.0f ms",
               n_rec, keys_path(), built, failed, q.already, q.dropped, (double)(t0 - start), (double)(end - t0),
               threads, (double)(end - start));
    }
    free_records();
}
