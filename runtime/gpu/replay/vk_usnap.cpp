// Uniform snapshots. The module record U belongs to the thread replaying a submission (one at a
// time, under the submission lock): begin, end, drops and the main lookups run there. Pass slice
// workers look up concurrently while that thread waits for them; they only read the regions, and
// their thread-local view and quiet flag keep later drops invisible and the statistics untouched.
// The "vk completion" thread shares only the stack of free arenas, under free_lock; an arena goes
// back there once the GPU has passed the last submission that used it. Arenas are never destroyed.
#include "gpu/replay/vk_usnap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/hooks.h"
#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_ops.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_res_gen.h"
#include "gpu/mem/vk_alloc.h"

namespace {

// The upscaler's answers; without one, none of it is on.
int up_available() {
    const auto f = vk_replay_hooks()->up_available;
    return f ? f() : 0;
}
uint64_t up_evals() {
    const auto f = vk_replay_hooks()->up_evals;
    return f ? f() : 0;
}
int up_mvprev_on() {
    const auto f = vk_replay_hooks()->up_mvprev_on;
    return f ? f() : 0;
}

typedef unsigned long long ull;

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t ARENA_MIN = 4 * MIB;
constexpr uint64_t BIND_MAX = 65536;  // the most of one bind that is snapshotted
constexpr uint64_t SUMMARY_SUBS = 3600;
constexpr int PAST_MAX = 16;
constexpr int CALL_DEPTH = 16;
constexpr int CAP0 = 1024;

struct Arena {
    Arena* next;
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    uint8_t* cpu;  // host copy, only when DLSS is available
    uint64_t size;
};

struct Rng {
    uint64_t lo, hi;
};

struct Wrote {
    uint64_t lo, hi, fence;
};

struct Past {
    Arena* arena;
    VkUsnapReg* reg;
    int nreg;
    uint64_t evals, fence;
};

struct Usnap {
    int mode;  // 0 unread, else the knob + 1: 1 off, 2 on, 3 A/B
    int on;
    uint64_t fence, gen, evals;
    Arena* arena;
    Rng* col;
    int ncol, ccol;
    Rng* tmp;  // the radix sort's scratch, kept between calls
    int ctmp;
    VkUsnapReg* reg;
    int nreg, creg;
    Wrote* wr;
    int nwr, cwr;
    uint64_t subs, regions, bytes, copy_ns, hits, drops, inflight, refused, off_subs;
    uint64_t dseq;
};

Usnap U;
uint32_t radix_count[2048];
Past past[PAST_MAX];
int npast;
Arena* free_arenas;
PlatMutex free_lock;
PlatOnce free_once;

thread_local int find_quiet;
thread_local uint64_t find_upto;

[[noreturn]] void oom() { rt_fatal("vk_usnap: out of memory"); }

// Makes room for one more element of an array of capacity *cap (1024 at first, then doubled).
template <class T>
void grow(T** a, int n, int* cap) {
    if (n < *cap) return;
    const int c = *cap ? *cap * 2 : CAP0;
    T* p = (T*)realloc(*a, sizeof(T) * (size_t)c);
    if (!p) oom();
    *a = p;
    *cap = c;
}

void init_lock(void*) { plat_mutex_init(&free_lock); }

// The collected uniform ranges of one command handle's records, calls followed 16 deep.
void collect(const op_hdr* h, int depth) {
    for (;;) {
        const uint32_t op = h->op, size = h->size;
        if (size < 8 || size % 8 || op >= OP_COUNT_ || size < vk_exec_min_size(op))
            rt_fatal("vk_usnap: corrupt command record at %p: op %u size %u", (const void*)h, op, size);
        const void* p = nvn_op_payload(h);
        switch (op) {
        case OP_END: return;
        case OP_JUMP: h = (const op_hdr*)(uintptr_t)((const p_jump*)p)->target; continue;
        case OP_CALL:
            if (depth < CALL_DEPTH) collect((const op_hdr*)(uintptr_t)((const p_jump*)p)->target, depth + 1);
            break;
        case OP_BIND_UBO: {
            const p_bind_buf* b = (const p_bind_buf*)p;
            if (b->addr && b->size) {
                grow(&U.col, U.ncol, &U.ccol);
                U.col[U.ncol++] = Rng{b->addr & ~255ull, b->addr + std::min<uint64_t>(b->size, BIND_MAX)};
            }
            break;
        }
        default: break;
        }
        h = (const op_hdr*)((const uint8_t*)h + size);
    }
}

// Sorts the collected ranges by start: starts are 256-byte aligned, so three 11-bit digits above
// bit 8 cover a spread below 2^41 in linear time; a wider spread takes a comparison sort.
void sort_ranges() {
    const int n = U.ncol;
    if (n < 2) return;
    uint64_t lo = U.col[0].lo, hi = lo;
    for (int i = 1; i < n; i++) {
        lo = std::min(lo, U.col[i].lo);
        hi = std::max(hi, U.col[i].lo);
    }
    if (hi - lo >= (1ull << 41)) {
        std::sort(U.col, U.col + n, [](const Rng& a, const Rng& b) { return a.lo < b.lo; });
        return;
    }
    if (U.ctmp < U.ccol) {
        Rng* t = (Rng*)realloc(U.tmp, sizeof(Rng) * (size_t)U.ccol);
        if (!t) oom();
        U.tmp = t;
        U.ctmp = U.ccol;
    }
    Rng* src = U.col;
    Rng* dst = U.tmp;
    for (int pass = 0; pass < 3; pass++) {
        const int shift = 8 + 11 * pass;
        memset(radix_count, 0, sizeof radix_count);
        for (int i = 0; i < n; i++) radix_count[(src[i].lo - lo) >> shift & 2047]++;
        uint32_t sum = 0;
        for (uint32_t& c : radix_count) {
            const uint32_t k = c;
            c = sum;
            sum += k;
        }
        for (int i = 0; i < n; i++) dst[radix_count[(src[i].lo - lo) >> shift & 2047]++] = src[i];
        std::swap(src, dst);
    }
    // Three passes leave the result in the scratch array, which becomes the list.
    std::swap(U.col, U.tmp);
    std::swap(U.ccol, U.ctmp);
}

// The first element of a sorted array whose hi is above addr (n when none).
template <class T>
int first_above(const T* a, int n, uint64_t addr) {
    int lo = 0, hi = n;
    while (lo < hi) {
        const int m = (lo + hi) / 2;
        if (a[m].hi > addr)
            hi = m;
        else
            lo = m + 1;
    }
    return lo;
}

// Keeps the writes whose submissions the GPU has not finished, sorted and merged.
void prune_writes() {
    const uint64_t done = vk_sync_fence_done();
    int k = 0;
    for (int i = 0; i < U.nwr; i++)
        if (U.wr[i].fence > done) U.wr[k++] = U.wr[i];
    std::sort(U.wr, U.wr + k, [](const Wrote& a, const Wrote& b) { return a.lo < b.lo; });
    int m = 0;
    for (int i = 0; i < k; i++) {
        if (m && U.wr[i].lo <= U.wr[m - 1].hi) {
            Wrote& w = U.wr[m - 1];
            w.hi = std::max(w.hi, U.wr[i].hi);
            w.fence = std::max(w.fence, U.wr[i].fence);
        } else {
            U.wr[m++] = U.wr[i];
        }
    }
    U.nwr = m;
}

// An imported pool the CPU can access holds all of [lo, hi).
bool snapshottable(uint64_t lo, uint64_t hi) {
    VkMemSpan sp;
    if (!vk_mem_resolve(lo, hi - lo, &sp)) return false;
    return !sp.alloc && sp.pool && sp.avail >= hi - lo &&
           (sp.cls == VK_MCLS_HOST_UNC || sp.cls == VK_MCLS_HOST_CACHED);
}

bool in_flight(uint64_t lo, uint64_t hi) {
    const int i = first_above(U.wr, U.nwr, lo);
    return i < U.nwr && U.wr[i].lo < hi;
}

// The merged ranges become regions; returns the bytes their copies take.
uint64_t build_regions() {
    U.nreg = 0;
    uint64_t total = 0;
    for (int i = 0; i < U.ncol;) {
        uint64_t lo = U.col[i].lo, hi = U.col[i].hi;
        for (i++; i < U.ncol && U.col[i].lo <= hi; i++) hi = std::max(hi, U.col[i].hi);
        if (!snapshottable(lo, hi)) {
            U.refused++;
            continue;
        }
        if (in_flight(lo, hi)) {
            U.inflight++;
            continue;
        }
        grow(&U.reg, U.nreg, &U.creg);
        U.reg[U.nreg++] = VkUsnapReg{lo, hi, total, 0};
        total += (hi - lo + 255) & ~255ull;
    }
    return total;
}

Arena* take_free(uint64_t total) {
    plat_once(&free_once, init_lock, nullptr);
    plat_mutex_lock(&free_lock);
    Arena* a = nullptr;
    for (Arena** at = &free_arenas; *at; at = &(*at)->next)
        if ((*at)->size >= total) {
            a = *at;
            *at = a->next;
            a->next = nullptr;
            break;
        }
    plat_mutex_unlock(&free_lock);
    return a;
}

Arena* make_arena(uint64_t total) {
    const uint64_t size = std::max(ARENA_MIN, (total + MIB - 1) & ~(MIB - 1));
    Arena* a = (Arena*)calloc(1, sizeof *a);
    if (!a) oom();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VmaAllocationInfo info{};
    const VkResult r = vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &a->buf, &a->alloc, &info);
    if (r != VK_SUCCESS || !info.pMappedData) {
        if (r == VK_SUCCESS) vmaDestroyBuffer(vk_ctx()->vma, a->buf, a->alloc);
        rt_log("vk_usnap: arena of %llu bytes failed (%d): this submission binds live memory", (ull)size,
               r != VK_SUCCESS ? (int)r : (int)VK_ERROR_MEMORY_MAP_FAILED);
        free(a);
        return nullptr;
    }
    a->map = (uint8_t*)info.pMappedData;
    a->size = size;
    rt_log("vk_usnap: new arena of %.1f MiB", (double)size / MIB);
    return a;
}

// Completion callback: the GPU is done with the arena.
void arena_done(void* arg) {
    Arena* a = (Arena*)arg;
    plat_once(&free_once, init_lock, nullptr);
    plat_mutex_lock(&free_lock);
    a->next = free_arenas;
    free_arenas = a;
    plat_mutex_unlock(&free_lock);
}

void drop_oldest() {
    vk_completion_add(past[0].fence, arena_done, past[0].arena);
    free(past[0].reg);
    for (int i = 1; i < npast; i++) past[i - 1] = past[i];
    npast--;
}

void summary() {
    if (U.subs + U.off_subs < SUMMARY_SUBS) return;
    const double d = U.subs ? (double)U.subs : 1.0;
    rt_log("vk_usnap: %llu submissions with a snapshot, %llu without; per submission %.0f ranges, %.1f KiB copied in "
           "%.3f ms, %.0f uniform bindings from the copy, %.1f dropped by GPU writes, %.1f left out (GPU writes in "
           "flight), %.1f refused (not an imported pool)",
           (ull)U.subs, (ull)U.off_subs, (double)U.regions / d, (double)U.bytes / 1024 / d,
           (double)U.copy_ns / 1e6 / d, (double)U.hits / d, (double)U.drops / d, (double)U.inflight / d,
           (double)U.refused / d);
    U.subs = U.regions = U.bytes = U.copy_ns = U.hits = U.drops = U.inflight = U.refused = U.off_subs = 0;
}

// The region of regs holding [addr, addr + n), or null; a dropped one counts only when the view
// lets it (upto 0: no drop does; else drops numbered upto or later stay invisible).
const VkUsnapReg* region_of(const VkUsnapReg* regs, int nreg, uint64_t addr, uint64_t n, uint64_t upto) {
    const int i = first_above(regs, nreg, addr);
    if (i >= nreg) return nullptr;
    const VkUsnapReg& r = regs[i];
    if (r.dropped && (!upto || r.dropped < upto)) return nullptr;
    if (addr < r.lo || addr + n > r.hi || addr + n < addr) return nullptr;
    return &r;
}

const uint8_t* arena_bytes(const Arena* a) { return a->cpu ? a->cpu : a->map; }

}  // namespace

void vk_usnap_begin(const uint64_t* handles, int n, uint64_t fence) {
    if (!U.mode) U.mode = rt_knob("UBO_SNAPSHOT", "1") + 1;
    U.on = 0;
    U.nreg = 0;
    U.fence = fence;
    U.gen++;
    vk_res_gen_bump();
    U.evals = up_evals();
    summary();
    prune_writes();
    if (U.mode == 1 || (U.mode == 3 && !rt_ab())) {
        U.off_subs++;
        return;
    }
    const uint64_t t0 = plat_now_ns();
    U.ncol = 0;
    for (int i = 0; i < n; i++)
        if (handles[i]) collect((const op_hdr*)(uintptr_t)handles[i], 0);
    sort_ranges();
    const uint64_t total = build_regions();
    if (!U.nreg) return;
    Arena* a = take_free(total);
    if (!a) a = make_arena(total);
    if (!a) {
        U.nreg = 0;
        return;
    }
    U.arena = a;
    uint8_t* to = a->map;
    if (up_available()) {
        if (!a->cpu && !(a->cpu = (uint8_t*)malloc(a->size))) oom();
        to = a->cpu;
    }
    for (int i = 0; i < U.nreg; i++) {
        const VkUsnapReg& r = U.reg[i];
        memcpy(to + r.off, (const void*)(uintptr_t)r.lo, r.hi - r.lo);
    }
    if (to != a->map) memcpy(a->map, to, total);
    vmaFlushAllocation(vk_ctx()->vma, a->alloc, 0, total);
    U.on = 1;
    U.subs++;
    U.regions += (uint64_t)U.nreg;
    U.bytes += total;
    U.copy_ns += plat_now_ns() - t0;
}

void vk_usnap_end(uint64_t fence) {
    if (U.arena) {
        if (U.on && up_mvprev_on()) {
            while (npast && (npast == PAST_MAX || past[0].evals + 2 < U.evals)) drop_oldest();
            VkUsnapReg* copy = (VkUsnapReg*)malloc(sizeof(VkUsnapReg) * (size_t)U.nreg);
            if (!copy) oom();
            memcpy(copy, U.reg, sizeof(VkUsnapReg) * (size_t)U.nreg);
            past[npast++] = Past{U.arena, copy, U.nreg, U.evals, fence};
        } else {
            vk_completion_add(fence, arena_done, U.arena);
        }
        U.arena = nullptr;
    }
    while (npast && !up_mvprev_on()) drop_oldest();
    U.on = 0;
    U.nreg = 0;
    U.gen++;
    vk_res_gen_bump();
}

int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out) {
    if (!n || !U.on) return 0;
    const VkUsnapReg* r = region_of(U.reg, U.nreg, addr, n, find_upto);
    if (!r) return 0;
    const uint64_t off = addr - r->lo + r->off;
    if (align > 1 && off % align) return 0;
    *out = VkDescriptorBufferInfo{U.arena->buf, off, n};
    if (!find_quiet) U.hits++;
    return 1;
}

const uint8_t* vk_usnap_bytes(uint64_t addr, uint64_t n) {
    if (!n || !U.on) return nullptr;
    const VkUsnapReg* r = region_of(U.reg, U.nreg, addr, n, find_upto);
    if (!r) return nullptr;
    if (!find_quiet) U.hits++;
    return arena_bytes(U.arena) + (addr - r->lo + r->off);
}

int vk_usnap_prev_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out, const uint8_t** bytes) {
    if (!n) return 0;
    const uint64_t now = up_evals();
    for (int i = npast - 1; i >= 0; i--) {
        const Past& p = past[i];
        if (p.evals >= now) continue;
        if (p.evals != now - 1) return 0;
        const VkUsnapReg* r = region_of(p.reg, p.nreg, addr, n, 0);
        if (!r) continue;
        const uint64_t off = addr - r->lo + r->off;
        if (align > 1 && off % align) continue;
        *out = VkDescriptorBufferInfo{p.arena->buf, off, n};
        if (bytes) *bytes = arena_bytes(p.arena) + off;
        return 1;
    }
    return 0;
}

void vk_usnap_drop(uint64_t addr, uint64_t n) {
    if (!n || !U.mode) return;
    grow(&U.wr, U.nwr, &U.cwr);
    U.wr[U.nwr++] = Wrote{addr, addr + n, U.fence};
    if (!U.on) return;
    for (int i = first_above(U.reg, U.nreg, addr); i < U.nreg && U.reg[i].lo < addr + n; i++) {
        if (U.reg[i].dropped) continue;
        U.reg[i].dropped = ++U.dseq;
        U.drops++;
        U.gen++;
        vk_res_gen_bump();
    }
}

uint64_t vk_usnap_gen() { return U.gen; }

uint64_t vk_usnap_drops() { return U.dseq; }

void vk_usnap_view(uint64_t upto) { find_upto = upto; }

void vk_usnap_quiet(int on) { find_quiet = on; }

const uint8_t* vk_usnap_map() { return U.arena ? arena_bytes(U.arena) : nullptr; }

const VkUsnapReg* vk_usnap_regions(int* n) {
    *n = U.on ? U.nreg : 0;
    return U.on ? U.reg : nullptr;
}

uint64_t vk_usnap_arena_size() { return U.arena ? U.arena->size : 0; }
