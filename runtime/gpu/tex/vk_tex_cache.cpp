// The texture cache's slots and entries: registration under global texture IDs, slot resolution
// with its per-slot cache, the two maps that find entries (by whole key, by storage address) and
// the lookup that decides when two registrations share one image.
//
// Slot caches are never cleared one by one: every entry created, taken back, released or
// destroyed moves the generation of its address's bucket (one of 4096), and a slot whose cached
// generation differs resolves again. slots_gen, agen and sinfo are read without the lock by
// callers that only decide whether to look again, so they are written with atomic stores.
#include "gpu/tex/vk_texture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "nvn/nvn_hmap.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "gpu/tex/tex_atlas.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/mem/vk_res_gen.h"

namespace {

constexpr int BUCKETS = 4096;

struct TexState {
    PlatRMutex lock;
    TexSlot* slots;
    int nslots;
    uint64_t* sinfo;  // per ID: bucket in bits 0-15, registration serial in bits 16-47; 0 never
    uint32_t reg_serial;
    uint32_t agen[BUCKETS];
    uint32_t slots_gen = 1;
    nvn_hmap by_key{nullptr, nullptr, sizeof(TexKey), 0, 0};
    nvn_hmap by_addr{nullptr, nullptr, 8, 0, 0};
    uint64_t use_counter;
    int log_n[TEXLOG_KINDS];
};
TexState g_tex_cache;

void bump_slots_gen() {
    __atomic_add_fetch(&g_tex_cache.slots_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
}

void grow_slots(int id) {
    if (!g_tex_cache.sinfo) {
        uint64_t* info = (uint64_t*)calloc(VK_TEX_SLOTS_MAX, sizeof(uint64_t));
        if (!info) rt_fatal("vk: out of memory for texture slot tokens");
        __atomic_store_n(&g_tex_cache.sinfo, info, __ATOMIC_RELEASE);  // token readers take no lock
    }
    if (id < g_tex_cache.nslots) return;
    int n = g_tex_cache.nslots ? g_tex_cache.nslots : 1024;
    while (n <= id) n *= 2;
    TexSlot* s = (TexSlot*)realloc((void*)g_tex_cache.slots, (size_t)n * sizeof(TexSlot));
    if (!s) rt_fatal("vk: out of memory for texture slots");
    memset((void*)(s + g_tex_cache.nslots), 0, (size_t)(n - g_tex_cache.nslots) * sizeof(TexSlot));
    g_tex_cache.slots = s;
    g_tex_cache.nslots = n;
}

// sRGB formats read through their linear partners' entries.
int linear_of(int fmt) {
    switch (fmt) {
        case 55: return 109;  // RGBX8_SRGB
        case 56: return 37;   // RGBA8_SRGB
        case 155: return 153; // BGRX8_SRGB
        case 156: return 154; // BGRA8_SRGB
        default: return fmt;
    }
}

// The entry a slot's texture resolves to (steps 3 to 5 of slot resolution).
Tex* resolve(TexSlot* s) {
    TexKey k;
    make_key(&s->t, &k);
    Tex* hit = (Tex*)nvn_hm_get(&g_tex_cache.by_key, &k);
    if (hit && !hit->released) return hit;
    Tex* fallback = nullptr;
    Tex* exact = nullptr;
    const int fmt = linear_of(s->t.d.format);
    for (Tex* e = vk_texture_chain(k.addr); e; e = e->next_at) {
        if (e->released || linear_of(e->key.d.format) != fmt) continue;
        if (!fallback) fallback = e;
        if (tex_key_same_but_swizzle(e->key, k)) {
            exact = e;
            break;
        }
    }
    if (exact) return exact;
    if (fallback) return fallback;
    return s->t.mem ? entry_of(&s->t) : nullptr;
}

// The view a slot uses with its entry: shared entries differing in swizzle get theirs through it,
// and an entry of the sRGB or linear partner is read in the slot's own format (colour images are
// made mutable-format).
void cache_view(TexSlot* s, const Tex* e) {
    if (s->has_view)
        s->cview = s->v;
    else
        memset((void*)&s->cview, 0, sizeof s->cview);
    s->chas_view = s->has_view;
    uint8_t sw[4];
    tex_desc_swizzle(s->t.d, sw);
    if (!(s->has_view && s->v.set_swizzle) && memcmp(sw, e->pub.swz, 4)) {
        s->cview.set_swizzle = 1;
        memcpy(s->cview.swz, sw, 4);
        s->chas_view = 1;
    }
    if (s->t.d.format != e->key.d.format && !(s->has_view && s->v.set_format)) {
        s->cview.set_format = 1;
        s->cview.format = (uint16_t)s->t.d.format;
        s->chas_view = 1;
    }
}

// A released entry found by its key becomes live again.
void take_back(Tex* e) {
    vk_texture_released_take_back(e);
    e->use_seq = ++g_tex_cache.use_counter;
    e->released = 0;
    vk_texture_bump(e->pub.addr);
}

}  // namespace

void vk_texture_lock() { plat_rmutex_lock(&g_tex_cache.lock); }
void vk_texture_unlock() { plat_rmutex_unlock(&g_tex_cache.lock); }

uint32_t vk_texture_bucket(uint64_t addr) { return (uint32_t)((addr * 0x9e3779b97f4a7c15ull) >> 52); }

void vk_texture_bump(uint64_t addr) {
    bump_slots_gen();
    __atomic_add_fetch(&g_tex_cache.agen[vk_texture_bucket(addr)], 1, __ATOMIC_RELEASE);
}

Tex* vk_texture_chain(uint64_t addr) { return (Tex*)nvn_hm_get(&g_tex_cache.by_addr, &addr); }

void vk_texture_chain_set(uint64_t addr, Tex* head) {
    if (head)
        nvn_hm_put(&g_tex_cache.by_addr, &addr, head);
    else
        nvn_hm_del(&g_tex_cache.by_addr, &addr);
}

void vk_texture_key_drop(const TexKey* k) { nvn_hm_del(&g_tex_cache.by_key, k); }

Tex* vk_texture_find(const TexKey* k) { return (Tex*)nvn_hm_get(&g_tex_cache.by_key, k); }

void vk_texture_each(void (*fn)(Tex* e, void* arg), void* arg) {
    for (uint32_t i = 0; i < g_tex_cache.by_key.cap; i++)
        if (g_tex_cache.by_key.vals[i]) fn((Tex*)g_tex_cache.by_key.vals[i], arg);
}

uint64_t vk_texture_use_now() { return g_tex_cache.use_counter; }

void make_key(const tex_t* t, TexKey* k) {
    memset((void*)k, 0, sizeof *k);
    k->addr = (uint64_t)(uintptr_t)t->mem;
    k->d = t->d;
    k->has_layout = t->has_layout;
    memcpy(k->layout, t->layout, sizeof k->layout);
}

void log_limited(int kind, const char* fmt, ...) {
    if (kind < 0 || kind >= TEXLOG_KINDS) return;
    if (__atomic_fetch_add(&g_tex_cache.log_n[kind], 1, __ATOMIC_RELAXED) >= 16) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rt_log("vk: %s", buf);
}

void vk_texture_register(int id, const tex_t* t, const view_t* v) {
    if ((uint32_t)id >= (uint32_t)VK_TEX_SLOTS_MAX) rt_fatal("vk: texture slot %d out of range", id);
    vk_texture_lock();
    grow_slots(id);
    TexSlot* s = &g_tex_cache.slots[id];
    s->t = *t;
    s->used = 1;
    s->ce = nullptr;
    bump_slots_gen();
    if (++g_tex_cache.reg_serial == 0) g_tex_cache.reg_serial = 1;
    const uint64_t word = (uint64_t)vk_texture_bucket((uint64_t)(uintptr_t)t->mem) | (uint64_t)g_tex_cache.reg_serial
                                                                                         << 16;
    __atomic_store_n(&g_tex_cache.sinfo[id], word, __ATOMIC_RELEASE);
    s->has_view = v != nullptr;
    if (v)
        s->v = *v;
    else
        memset((void*)&s->v, 0, sizeof s->v);
    vk_texture_unlock();
}

const VkTexImage* vk_texture_by_id_locked(int id, view_t* view, int* has_view) {
    if (id < 0 || id >= g_tex_cache.nslots) return nullptr;
    TexSlot* s = &g_tex_cache.slots[id];
    if (!s->used) return nullptr;
    const uint32_t* g = &g_tex_cache.agen[g_tex_cache.sinfo[id] & 0xFFFF];
    if (!s->ce || s->cgen != __atomic_load_n(g, __ATOMIC_RELAXED)) {
        Tex* e = resolve(s);
        if (!e) return nullptr;
        cache_view(s, e);
        s->ce = e;
        // Read after resolving: a creation in it moved the bucket, and the cache is current now.
        s->cgen = __atomic_load_n(g, __ATOMIC_RELAXED);
        s->cepoch = 0;
    }
    Tex* e = s->ce;
    // An R8 8192 x 2048 texture only the GPU writes is a derived glyph atlas.
    if (!e->pub.mirrored && !e->pub.gone && !e->released && e->key.d.format == 1 && e->key.d.width == 8192 &&
        e->key.d.height == 2048)
        register_r8_gpu_atlas(e);
    upload_check_slot(s, e);
    if (view && has_view) {
        *view = s->cview;
        *has_view = s->chas_view;
    } else if (view) {
        *view = s->v;
    } else if (has_view) {
        *has_view = s->has_view;
    }
    return &s->ce->pub;
}

const VkTexImage* vk_texture_by_id(int id, view_t* view, int* has_view) {
    vk_texture_lock();
    const VkTexImage* r = vk_texture_by_id_locked(id, view, has_view);
    vk_texture_unlock();
    return r;
}

const VkTexImage* vk_texture_get(const tex_t* t) {
    if (!t || !t->mem) return nullptr;
    vk_texture_lock();
    Tex* e = entry_of(t);
    if (e) make_fresh(e);
    vk_texture_unlock();
    return e ? &e->pub : nullptr;
}

Tex* entry_of(const tex_t* t) {
    TexKey k;
    make_key(t, &k);
    Tex* e = (Tex*)nvn_hm_get(&g_tex_cache.by_key, &k);
    if (e) {
        if (e->released) take_back(e);
        e->t = *t;
        return e;
    }
    const int alias = vk_texture_alias_on();
    e = create_tex(t, &k, alias);
    if (!e) return nullptr;
    perf_count(PERF_CNT_TEX_NEW);
    vk_texture_released_recreated(e);
    e->use_seq = ++g_tex_cache.use_counter;
    Tex* live = nullptr;
    for (Tex* o = vk_texture_chain(k.addr); o;) {
        Tex* next = o->next_at;
        if (o->released)
            destroy_tex(o);
        else if (!live)
            live = o;
        o = next;
    }
    if (live) perf_count(PERF_CNT_TEX_ALIAS);
    if (alias) vk_texture_first_content(e, live ? vk_texture_chain(k.addr) : nullptr);
    e->next_at = vk_texture_chain(k.addr);
    nvn_hm_put(&g_tex_cache.by_addr, &k.addr, e);
    nvn_hm_put(&g_tex_cache.by_key, &k, e);
    vk_texture_bump(k.addr);
    e->t = *t;
    return e;
}

uint32_t vk_texture_slots_gen() { return __atomic_load_n(&g_tex_cache.slots_gen, __ATOMIC_ACQUIRE); }

uint64_t vk_texture_slot_token(int id) {
    if ((uint32_t)id >= (uint32_t)VK_TEX_SLOTS_MAX) return 0;
    const uint64_t* info = __atomic_load_n(&g_tex_cache.sinfo, __ATOMIC_ACQUIRE);
    if (!info) return 0;
    const uint64_t w = __atomic_load_n(&info[id], __ATOMIC_ACQUIRE);
    if (!w) return 0;
    return (w >> 16) << 32 | __atomic_load_n(&g_tex_cache.agen[w & 0xFFFF], __ATOMIC_ACQUIRE);
}

int vk_texture_slot_swz(int id, uint8_t swz[4]) {
    vk_texture_lock();
    int ok = 0;
    if (id >= 0 && id < g_tex_cache.nslots && g_tex_cache.slots[id].used) {
        const nvn_texdesc& d = g_tex_cache.slots[id].t.d;
        swz[0] = (uint8_t)d.swizzle_r;
        swz[1] = (uint8_t)d.swizzle_g;
        swz[2] = (uint8_t)d.swizzle_b;
        swz[3] = (uint8_t)d.swizzle_a;
        ok = 1;
    }
    vk_texture_unlock();
    return ok;
}

int tex_by_addr(const void* a, const void* b) {
    const uint64_t x = (*(Tex* const*)a)->pub.addr, y = (*(Tex* const*)b)->pub.addr;
    return x < y ? -1 : x > y ? 1 : 0;
}

int addr_index(AddrIndex* x) {
    *x = AddrIndex{};
    const uint32_t n = g_tex_cache.by_key.n;
    if (!n) return 1;
    x->e = (Tex**)malloc(n * sizeof(Tex*));
    x->end = (uint64_t*)malloc(n * sizeof(uint64_t));
    if (!x->e || !x->end) {
        vk_texture_addr_index_free(x);
        return 0;
    }
    for (uint32_t i = 0; i < g_tex_cache.by_key.cap; i++)
        if (g_tex_cache.by_key.vals[i]) x->e[x->n++] = (Tex*)g_tex_cache.by_key.vals[i];
    qsort(x->e, (size_t)x->n, sizeof(Tex*), tex_by_addr);
    uint64_t m = 0;
    for (int i = 0; i < x->n; i++) {
        const uint64_t end = x->e[i]->pub.addr + x->e[i]->t.L.size;
        if (end > m) m = end;
        x->end[i] = m;
    }
    return 1;
}

void vk_texture_addr_index_free(AddrIndex* x) {
    free(x->e);
    free(x->end);
    *x = AddrIndex{};
}
