// Released texture cache entries, their drops under video-memory pressure, destruction, and the
// cache's diagnostics (census, released log, per-binding debug, periodic perf lines).
//
// A released entry keeps its image on the released list, in release order, so that a later
// registration with the same key takes it back (vk_tex_cache) instead of paying for a new image
// and a full upload. The list is bounded three ways: at most 2048 entries; its own memory above
// KEZ_TEX_RELEASED_MIB; and, while device-local use is above KEZ_TEX_VRAM_PRESSURE percent of the
// budget, the excess over that. The last two are the drops of every 8th submission epoch.
//
// Everything runs under the texture lock; destruction also takes the GPU-written list's lock
// inside it. Ages come from the coarse clock, set once per submission, never from the platform
// clock directly, so one pass sees one time. An entry is destroyed, never freed here: its image
// and record go to deferred destruction, so pointers taken under the lock during a recording
// stay valid until the GPU is done with them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/tex/tex_atlas.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"

namespace {

typedef unsigned long long ull;

constexpr int REL_MAX = 2048;            // released entries kept at most
constexpr int DROP_MAX = 32;             // entries dropped in one pass at most
constexpr uint64_t OLD_MS = 30000;       // the overwritten search looks at entries released this long ago
constexpr uint64_t YOUNG_MS = 5000;      // the sweep spares entries released more recently
constexpr uint64_t RECENT_MS = 10000;    // a key made again within this is counted apart
constexpr uint32_t UNBOUND_EPOCHS = 600; // not bound through a slot for this long
constexpr int SEARCH_BACKOFF = 8;        // drop passes skipped after a search that found nothing
constexpr int DROPPED_KEYS = 4096;
constexpr int GROUPS = 256;
constexpr double MIB = 1048576.0;

enum { AGE_1S, AGE_5S, AGE_30S, AGE_120S, AGE_LONG, AGES };
const char* const AGE_NAMES[AGES] = {"<1s", "<5s", "<30s", "<120s", ">=120s"};

struct Dropped {
    uint64_t hash;  // bit 0 set; bit 1 flipped when the entry was GPU-owned; 0 for none
    uint64_t ms;
};

struct RelState {
    Tex* head;  // released longest ago
    Tex* tail;
    int n;
    uint64_t bytes;
    uint64_t coarse_ms;
    uint64_t (*now_ns)();
    bool settings_read;
    uint64_t cap;  // bytes; 0 = no cap
    int pressure;  // percent; 0 = off
    int rest;      // drop passes left before the next overwritten search
    Dropped dropped[DROPPED_KEYS];
    uint64_t recreated[2], recreated_written[2];  // within 10 s, later
    uint64_t takeback[2][AGES];                   // others, GPU-written
    uint64_t drops, drops_overwritten;
    uint64_t search_ns;  // longest overwritten search since the last released log
    uint64_t perf_mark;  // frames / 60 at the last perf lines
    // What the last perf lines showed, for the next ones' differences.
    VkTexUploadStats up_seen;
};
RelState g_released;

uint64_t age_of(const Tex* e) { return g_released.coarse_ms > e->rel_ms ? g_released.coarse_ms - e->rel_ms : 0; }

int age_bucket(uint64_t ms) {
    return ms < 1000 ? AGE_1S : ms < 5000 ? AGE_5S : ms < 30000 ? AGE_30S : ms < 120000 ? AGE_120S : AGE_LONG;
}

uint64_t own_bytes(const Tex* e) {
    VkCtx* c = vk_ctx();
    if (!e->alloc || !c) return 0;
    VmaAllocationInfo i;
    vmaGetAllocationInfo(c->vma, e->alloc, &i);
    return i.size;
}

uint64_t storage_size(const Tex* e) { return e->t.L.size; }

bool dirty(const Tex* e) { return __atomic_load_n(&e->gpu_dirty, __ATOMIC_RELAXED) != 0; }

void read_settings() {
    g_released.settings_read = true;
    const uint64_t mib = (uint64_t)cfg_num("KEZ_TEX_RELEASED_MIB", 256, 0, 1ll << 40);
    g_released.cap = mib << 20;
    const int pct = (int)cfg_num("KEZ_TEX_VRAM_PRESSURE", 90, 0, 100);
    g_released.pressure = pct;
    char first[32];
    if (pct)
        snprintf(first, sizeof first, "dropped above %d%%", pct);
    else
        snprintf(first, sizeof first, "off");
    rt_log("vk: released textures under VRAM pressure: %s; above %llu MiB of them: %s (KEZ_TEX_RELEASED_MIB)", first,
           (ull)mib, mib ? "dropped" : "no cap");
}

void rel_append(Tex* e) {
    e->rel_prev = g_released.tail;
    e->rel_next = nullptr;
    if (g_released.tail)
        g_released.tail->rel_next = e;
    else
        g_released.head = e;
    g_released.tail = e;
}

// Off the list, its bytes off the total.
void rel_unlink(Tex* e) {
    if (e->rel_prev)
        e->rel_prev->rel_next = e->rel_next;
    else
        g_released.head = e->rel_next;
    if (e->rel_next)
        e->rel_next->rel_prev = e->rel_prev;
    else
        g_released.tail = e->rel_prev;
    e->rel_prev = e->rel_next = nullptr;
    g_released.n--;
    g_released.bytes -= e->rel_bytes;
    e->rel_bytes = 0;
}

// Keeps at most REL_MAX released entries. The oldest entry without unwritten GPU content goes
// first; when every one has some, the oldest is written back into its storage before it goes,
// as long as its GPU writes were handed to the queue (the write-back's reads queue behind them).
// One still being recorded stays until a later release.
void enforce_cap() {
    while (g_released.n > REL_MAX) {
        Tex* v = nullptr;
        for (Tex* e = g_released.head; e && !v; e = e->rel_next)
            if (!dirty(e)) v = e;
        if (!v) {
            const uint64_t issued = vk_sync_issued();
            for (Tex* e = g_released.head; e && !v; e = e->rel_next)
                if (std::max(e->gpu_fence, e->wr_fence) <= issued) v = e;
            if (!v) return;
            std::vector<Tex*> one{v};
            write_back_list(one);
        }
        destroy_tex(v);
    }
}

uint64_t fnv1a(const void* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ ((const uint8_t*)p)[i]) * 0x100000001b3ull;
    return h;
}

// The record of a key and its form for an entry of the given GPU ownership.
Dropped* dropped_slot(const TexKey* k, uint64_t* form, bool owned) {
    const uint64_t h = fnv1a(k, sizeof *k);
    *form = (h | 1) ^ (owned ? 2 : 0);
    return &g_released.dropped[(h >> 3) & (DROPPED_KEYS - 1)];
}

void drop(Tex* e, bool overwritten) {
    uint64_t form;
    Dropped* d = dropped_slot(&e->key, &form, e->pub.gpu_owned != 0);
    *d = Dropped{form, g_released.coarse_ms};
    destroy_tex(e);
    g_released.drops++;
    if (overwritten) g_released.drops_overwritten++;
}

// Some entry (live or released) whose storage overlaps e's was created or taken back after e was
// released. x is sorted by address; end[i] is the highest storage end up to i.
bool storage_taken(const AddrIndex& x, const Tex* e) {
    const uint64_t lo = e->pub.addr, hi = lo + storage_size(e);
    int p = 0, q = x.n;
    while (p < q) {
        const int m = (p + q) / 2;
        if (x.e[m]->pub.addr < lo)
            p = m + 1;
        else
            q = m;
    }
    const auto takes = [&](const Tex* o) {
        return o != e && o->use_seq > e->rel_seq && o->pub.addr < hi && o->pub.addr + storage_size(o) > lo;
    };
    for (int i = p - 1; i >= 0 && x.end[i] > lo; i--)
        if (takes(x.e[i])) return true;
    for (int i = p; i < x.n && x.e[i]->pub.addr < hi; i++)
        if (takes(x.e[i])) return true;
    return false;
}

bool bound_lately(const Tex* e, uint32_t epoch) { return e->checked && epoch - e->checked < UNBOUND_EPOCHS; }

// Bytes to drop: the released bytes above the cap, or the device-local use above the pressure
// limit when that is more.
uint64_t drop_need() {
    uint64_t need = g_released.cap && g_released.bytes > g_released.cap ? g_released.bytes - g_released.cap : 0;
    uint64_t used, budget;
    int exact;
    if (g_released.pressure && vk_mem_vram(&used, &budget, &exact)) {
        const uint64_t limit = budget / 100 * (uint64_t)g_released.pressure;
        if (used > limit && used - limit > need) need = used - limit;
    }
    return need;
}

void drops(uint32_t epoch) {
    const uint64_t need = drop_need();
    if (!need) return;
    uint64_t got = 0;
    int n = 0;
    // Released entries whose storage a later texture took: their content is gone from the
    // guest's point of view, whatever the image holds.
    if (g_released.rest > 0) {
        g_released.rest--;
    } else if (age_of(g_released.head) >= OLD_MS) {
        const uint64_t t0 = plat_now_ns();
        AddrIndex x;
        if (addr_index(&x)) {
            Tex* found[DROP_MAX];
            int nf = 0;
            for (Tex* e = g_released.head; e && nf < DROP_MAX && age_of(e) >= OLD_MS; e = e->rel_next)
                if (e->alloc && !bound_lately(e, epoch) && storage_taken(x, e)) found[nf++] = e;
            vk_texture_addr_index_free(&x);
            const uint64_t ns = plat_now_ns() - t0;
            if (ns > g_released.search_ns) g_released.search_ns = ns;
            if (!nf) g_released.rest = SEARCH_BACKOFF;
            for (int i = 0; i < nf && got < need; i++, n++) {
                got += found[i]->rel_bytes;
                drop(found[i], true);
            }
        }
    }
    // The sweep: only entries whose content the guest storage still holds.
    for (Tex* e = g_released.head; e && got < need && n < DROP_MAX;) {
        Tex* next = e->rel_next;
        if (age_of(e) < YOUNG_MS) break;
        if (e->pub.mirrored && !e->pub.gpu_owned && !dirty(e)) {
            got += e->rel_bytes;
            drop(e, false);
            n++;
        }
        e = next;
    }
}

void perf_lines() {
    if (!(rt_trace & RT_TRACE_PERF) || !vk_texture_alias_on()) return;
    const uint64_t mark = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) / 60;
    if (mark == g_released.perf_mark) return;
    g_released.perf_mark = mark;
    const ull frame = (ull)(mark * 60);
    const TexAliasStats a = vk_texture_alias_stats(1);
    rt_log("perf: frame %llu: texture aliases: content copied %llu, filled from storage %llu, left uninitialised %llu",
           frame, (ull)a.copied, (ull)a.upload, (ull)a.uninit);
    VkTexUploadStats u;
    vk_texture_upload_stats(&u);
    const VkTexUploadStats& o = g_released.up_seen;
    rt_log("perf: frame %llu: texture re-uploads %llu (%.1f MiB, %.2f ms), after WriteTexels %llu (%.1f MiB, %.2f ms)",
           frame, (ull)(u.ru_n - o.ru_n), (double)(u.ru_bytes - o.ru_bytes) / MIB, (double)(u.ru_ns - o.ru_ns) / 1e6,
           (ull)(u.ru_wt_n - o.ru_wt_n), (double)(u.ru_wt_bytes - o.ru_wt_bytes) / MIB,
           (double)(u.ru_wt_ns - o.ru_wt_ns) / 1e6);
    uint64_t checks, calls, untracked;
    vk_mem_snap_stats(&checks, &calls, &untracked);
    rt_log("perf: frame %llu: binding storage checks %llu (texture %llu), write-watch snapshot queries %llu, "
           "untracked %llu",
           frame, (ull)checks, (ull)(u.bind_checks - o.bind_checks), (ull)calls, (ull)untracked);
    g_released.up_seen = u;
    rt_log(
        "perf: frame %llu: released textures kept %d (%.0f MiB), dropped under VRAM pressure or the cap %llu "
        "(%llu overwritten)",
        frame, g_released.n, (double)g_released.bytes / MIB, (ull)g_released.drops, (ull)g_released.drops_overwritten);
    g_released.drops = g_released.drops_overwritten = 0;
}

}  // namespace

void vk_texture_clock_set(uint64_t (*now_ns)()) {
    vk_texture_lock();
    g_released.now_ns = now_ns;
    vk_texture_unlock();
}

void vk_texture_released_pass(uint32_t epoch) {
    g_released.coarse_ms = (g_released.now_ns ? g_released.now_ns() : plat_now_ns()) / 1000000;
    if (!g_released.settings_read) read_settings();
    if (epoch % 8 == 0 && g_released.head) drops(epoch);
    perf_lines();
}

void vk_texture_release(const tex_t* t) {
    if (!t || !t->mem) return;
    TexKey k;
    make_key(t, &k);
    vk_texture_lock();
    Tex* e = vk_texture_find(&k);
    if (e && !e->released) {
        unregister_r8_tex(e);
        e->released = 1;
        e->rel_ms = g_released.coarse_ms;
        e->rel_seq = vk_texture_use_now();
        e->rel_bytes = own_bytes(e);
        g_released.n++;
        g_released.bytes += e->rel_bytes;
        rel_append(e);
        vk_texture_bump(e->pub.addr);
        enforce_cap();
    }
    vk_texture_unlock();
}

void vk_texture_released_take_back(Tex* e) {
    g_released.takeback[e->pub.gpu_owned ? 1 : 0][age_bucket(age_of(e))]++;
    rel_unlink(e);
}

void vk_texture_released_recreated(const Tex* e) {
    uint64_t form;
    Dropped* d = dropped_slot(&e->key, &form, e->pub.gpu_owned != 0);
    if (!d->hash || ((d->hash ^ form) & ~2ull)) return;
    const int later = g_released.coarse_ms - std::min(g_released.coarse_ms, d->ms) >= RECENT_MS;
    g_released.recreated[later]++;
    if ((d->hash ^ form) & 2) g_released.recreated_written[later]++;
    *d = Dropped{};
}

void destroy_tex(Tex* e) {
    const uint64_t addr = e->pub.addr;
    vk_texture_bump(addr);
    vk_texture_key_drop(&e->key);
    Tex* head = vk_texture_chain(addr);
    if (head == e) {
        vk_texture_chain_set(addr, e->next_at);
    } else {
        for (Tex* p = head; p; p = p->next_at)
            if (p->next_at == e) {
                p->next_at = e->next_at;
                break;
            }
    }
    e->next_at = nullptr;
    if (e->released) {
        rel_unlink(e);
        e->released = 0;
    }
    // Out of the atlases first: the font thread reads gone under the atlas lock alone.
    unregister_r8_tex(e);
    __atomic_store_n(&e->pub.gone, (uint8_t)1, __ATOMIC_RELEASE);
    if (const auto gone = vk_tex_clients()->replay_image_gone) gone(e->pub.image);
    vk_defer_image(e->pub.image, e->alloc);
    tex_gpu_forget(e);
    vk_defer_free(e);
}

void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc) {
    vk_texture_lock();
    AddrIndex x;
    if (!addr_index(&x)) {
        vk_texture_unlock();
        // Images left in memory about to be freed would be used after it.
        rt_fatal("vk: out of memory for the texture index");
    }
    for (int i = 0; i < x.n; i++) {
        Tex* e = x.e[i];
        if ((e->pub.addr >= lo && e->pub.addr - lo < size) || (alloc && e->bound_to == alloc)) destroy_tex(e);
    }
    vk_texture_addr_index_free(&x);
    vk_texture_unlock();
}

void vk_texture_census(VkTexCensus* s) {
    *s = VkTexCensus{};
    vk_texture_lock();
    vk_texture_each(
        [](Tex* e, void* arg) {
            VkTexCensus* c = (VkTexCensus*)arg;
            const uint64_t b = own_bytes(e);
            if (e->released) {
                c->released++;
                if (e->alloc) c->own_released++, c->bytes_released += b;
            } else {
                c->live++;
                if (e->alloc) c->own_live++, c->bytes_live += b;
            }
        },
        s);
    vk_texture_unlock();
}

void vk_texture_debug(const VkTexImage* img, uint32_t* uploads, int* last_change, int* pages_written) {
    vk_texture_lock();
    const Tex* e = (const Tex*)img;
    if (uploads) *uploads = e->n_up;
    if (last_change) *last_change = e->last_ch;
    if (pages_written) {
        *pages_written = 0;
        if (e->pub.mirrored && e->uploaded) {
            uint64_t now = 0;
            *pages_written = vk_mem_changed(e->pub.addr, storage_size(e), e->wgen, &now);
        }
    }
    vk_texture_unlock();
}

void vk_texture_released_log(uint64_t frame) {
    VkCtx* c = vk_ctx();
    if (!c) return;
    enum { CLEAN, CURRENT, IMAGE_ONLY, NOT_MIRRORED, CLASSES };
    struct Count {
        uint64_t n, b;
    };
    struct Group {
        uint32_t w, h;
        int fmt;
        uint32_t n;
        uint64_t b;
    };
    Count cls[CLASSES] = {}, taken = {}, bound = {}, dedicated = {};
    uint64_t by_age[AGES] = {}, taken_unclean = 0;
    std::vector<Group> groups;
    vk_texture_lock();
    const uint32_t epoch = vk_texture_epoch();
    AddrIndex x;
    if (addr_index(&x)) {
        for (const Tex* e = g_released.head; e; e = e->rel_next) {
            if (!e->alloc) continue;
            VmaAllocationInfo2 info;
            vmaGetAllocationInfo2(c->vma, e->alloc, &info);
            const uint64_t b = info.allocationInfo.size;
            const int k = !e->pub.mirrored ? NOT_MIRRORED : dirty(e) ? IMAGE_ONLY : e->pub.gpu_owned ? CURRENT : CLEAN;
            cls[k].n++, cls[k].b += b;
            if (k != CLEAN) by_age[age_bucket(age_of(e))] += b;
            if (storage_taken(x, e)) {
                taken.n++, taken.b += b;
                if (k != CLEAN) taken_unclean += b;
            }
            if (bound_lately(e, epoch)) bound.n++, bound.b += b;
            if (info.dedicatedMemory) dedicated.n++, dedicated.b += b;
            Group* g = nullptr;
            for (Group& o : groups)
                if (o.w == e->t.d.width && o.h == e->t.d.height && o.fmt == e->t.d.format) g = &o;
            if (!g && groups.size() < GROUPS) {
                groups.push_back(Group{e->t.d.width, e->t.d.height, e->t.d.format, 0, 0});
                g = &groups.back();
            }
            if (g) g->n++, g->b += b;
        }
        vk_texture_addr_index_free(&x);
    }
    const ull f = (ull)frame;
    const auto mib = [](uint64_t b) { return (double)b / MIB; };
    rt_log("mem: released frame %llu: own memory: clean %llu %.0f MiB, GPU-written with storage current %llu %.0f MiB, "
           "GPU-written image only %llu %.0f MiB, not mirrored %llu %.0f MiB; all but clean by age <1s %.0f <5s %.0f "
           "<30s %.0f <120s %.0f older %.0f MiB; storage taken by a later texture %llu %.0f MiB (%.0f not clean); "
           "bound through a slot in the last 600 submits %llu %.0f MiB; in dedicated memory, returned to the driver "
           "when dropped, %llu %.0f MiB; longest search %.2f ms",
           f, (ull)cls[CLEAN].n, mib(cls[CLEAN].b), (ull)cls[CURRENT].n, mib(cls[CURRENT].b), (ull)cls[IMAGE_ONLY].n,
           mib(cls[IMAGE_ONLY].b), (ull)cls[NOT_MIRRORED].n, mib(cls[NOT_MIRRORED].b), mib(by_age[AGE_1S]),
           mib(by_age[AGE_5S]), mib(by_age[AGE_30S]), mib(by_age[AGE_120S]), mib(by_age[AGE_LONG]), (ull)taken.n,
           mib(taken.b), mib(taken_unclean), (ull)bound.n, mib(bound.b), (ull)dedicated.n, mib(dedicated.b),
           (double)g_released.search_ns / 1e6);
    g_released.search_ns = 0;
    for (int w = 0; w < 2; w++) {
        char counts[160];
        int at = 0;
        for (int a = 0; a < AGES; a++)
            at += snprintf(counts + at, sizeof counts - (size_t)at, " %s %llu", AGE_NAMES[a],
                           (ull)g_released.takeback[w][a]);
        rt_log("mem: released frame %llu: taken back after,%s:%s", f, w ? " GPU-written" : " others", counts);
    }
    memset(g_released.takeback, 0, sizeof g_released.takeback);
    rt_log(
        "mem: released frame %llu: dropped under pressure and created again: within 10 s %llu (%llu GPU-written), "
        "later %llu (%llu)",
        f, (ull)g_released.recreated[0], (ull)g_released.recreated_written[0], (ull)g_released.recreated[1],
        (ull)g_released.recreated_written[1]);
    memset(g_released.recreated, 0, sizeof g_released.recreated);
    memset(g_released.recreated_written, 0, sizeof g_released.recreated_written);
    // The largest groups by bytes, ties to the earlier group.
    std::vector<int> order;
    for (int i = 0; i < (int)groups.size(); i++)
        if (groups[(size_t)i].n) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return groups[(size_t)a].b > groups[(size_t)b].b; });
    for (int i = 0; i < (int)order.size() && i < 4; i++) {
        const Group& g = groups[(size_t)order[(size_t)i]];
        rt_log("mem: released frame %llu: largest %d: %ux%u fmt %#x: %u entries %.0f MiB", f, i + 1, g.w, g.h,
               (unsigned)g.fmt, g.n, mib(g.b));
    }
    vk_texture_unlock();
}
