// Draw crumbs (see vk_draw_crumbs.h).
//
// A crumb's number is its draw's position in the command stream: the replay thread numbers its own
// draws one by one and gives each slice the numbers of its draws ahead (slice workers know them
// without a shared counter). A number lives at index number & (DRAW_CRUMB_N - 1) of the ring of
// the thread that recorded it, a crumb a cache line, so slice workers share no line per draw; the
// reports look for a number in every ring in use.
#include "gpu/device/vk_draw_crumbs.h"

#include <atomic>
#include <cstring>

#include "base/log.h"

namespace {

typedef unsigned long long ull;

constexpr int CRUMB_RINGS = 16;
struct CrumbRing {
    DrawCrumb c[DRAW_CRUMB_N];
};
alignas(64) CrumbRing draw_crumbs[CRUMB_RINGS];
// The numbers handed out: written by the replay thread alone, read by the reports.
alignas(64) std::atomic<uint32_t> draw_crumb_seq{0};
std::atomic<int> crumb_rings_used{1};
static_assert(sizeof(DrawCrumb) == 64, "a crumb fills one cache line");

// The calling thread's crumbs: its ring, and while it records a slice the next number of it.
thread_local int crumb_ring;
thread_local int crumb_in_slice;
thread_local uint32_t crumb_next;

const char* const crumb_kinds[] = {"draw", "draw_idx", "draw_idx_ind", "draw_ind_multi", "dispatch", "dispatch_ind"};

// The crumb numbered seq, null when none of the rings holds it (evicted, or a draw not recorded).
const DrawCrumb* crumb_find(uint32_t seq) {
    const int n = crumb_rings_used.load(std::memory_order_acquire);
    for (int r = 0; r < n; r++) {
        const DrawCrumb* c = &draw_crumbs[r].c[seq & (DRAW_CRUMB_N - 1)];
        if (c->at == seq + 1) return c;
    }
    return nullptr;
}

void print_crumb(uint32_t i, const DrawCrumb* c) {
    char vs[17], fs[17], cs[17];
    vk_draw_crumbs_key_hex(vs, c->vs);
    vk_draw_crumbs_key_hex(fs, c->fs);
    vk_draw_crumbs_key_hex(cs, c->cs);
    const char* kind = c->kind <= 5 ? crumb_kinds[c->kind] : "?";
    if (c->kind <= 3)
        rt_log("  [%u] fence=%llu %s cnt=%u inst=%u prim=%u %ux%u vs=%s fs=%s prog=%llu", i, (ull)c->fence, kind, c->a,
               c->b, c->c, (unsigned)c->w, (unsigned)c->h, vs, fs, (ull)c->serial);
    else
        rt_log("  [%u] fence=%llu %s %ux%ux%u cs=%s prog=%llu", i, (ull)c->fence, kind, c->a, c->b, c->c, cs,
               (ull)c->serial);
}

}  // namespace

DrawCrumb* vk_draw_crumbs_take(uint64_t fence, uint64_t serial, uint32_t w, uint32_t h, uint32_t* seq) {
    uint32_t n;
    if (crumb_in_slice) {
        n = crumb_next++;
    } else {
        n = draw_crumb_seq.load(std::memory_order_relaxed);
        draw_crumb_seq.store(n + 1, std::memory_order_release);
    }
    DrawCrumb* c = &draw_crumbs[crumb_ring].c[n & (DRAW_CRUMB_N - 1)];
    c->at = n + 1;
    c->fence = fence;
    c->serial = serial;
    c->w = (uint16_t)w;
    c->h = (uint16_t)h;
    *seq = n;
    return c;
}

uint32_t vk_draw_crumbs_seq() { return draw_crumb_seq.load(std::memory_order_acquire); }

void vk_draw_crumbs_slice_begin(int ring, uint32_t first) {
    if (ring < 0 || ring >= CRUMB_RINGS) ring = 0;
    int used = crumb_rings_used.load(std::memory_order_relaxed);
    while (used <= ring && !crumb_rings_used.compare_exchange_weak(used, ring + 1, std::memory_order_acq_rel)) {
    }
    crumb_ring = ring;
    crumb_next = first;
    crumb_in_slice = 1;
}

void vk_draw_crumbs_slice_end() {
    crumb_ring = 0;
    crumb_in_slice = 0;
}

void vk_draw_crumbs_advance(uint32_t seq) {
    if ((int32_t)(seq - draw_crumb_seq.load(std::memory_order_relaxed)) > 0)
        draw_crumb_seq.store(seq, std::memory_order_release);
}

void vk_draw_crumbs_report_fence(uint64_t target) {
    const uint32_t cur = vk_draw_crumbs_seq();
    if (!cur) return;
    const uint32_t n = cur < DRAW_CRUMB_N ? cur : DRAW_CRUMB_N;
    uint32_t found = 0;
    for (uint32_t k = cur - n; k != cur; k++) {
        const DrawCrumb* c = crumb_find(k);
        found += c && c->fence == target;
    }
    rt_log("vk: recorded draws/dispatches for fence=%llu (%u found in last %u):", (ull)target, found, n);
    uint32_t i = 0;
    for (uint32_t k = cur - n; k != cur; k++) {
        const DrawCrumb* c = crumb_find(k);
        if (!c || c->fence != target) continue;
        if (found > 80 && i == 64) rt_log("  ... (%u omitted) ...", found - 80);
        if (found <= 80 || i < 64 || i >= found - 16) print_crumb(k, c);
        i++;
    }
}

void vk_draw_crumbs_report() {
    const uint32_t cur = vk_draw_crumbs_seq();
    if (!cur) return;
    // The last 32 numbers that name a crumb (a draw left unrecorded leaves its number unused).
    uint32_t at[32];
    uint32_t n = 0;
    for (uint32_t k = cur, seen = 0; k != 0 && n < 32 && seen < DRAW_CRUMB_N; seen++)
        if (crumb_find(--k)) at[n++] = k;
    rt_log("vk: last %u recorded draws/dispatches (oldest -> newest):", n);
    for (uint32_t i = n; i-- > 0;) {
        const DrawCrumb* c = crumb_find(at[i]);
        if (c) print_crumb(at[i], c);
    }
}

void vk_draw_crumbs_print_id(uint32_t seq, uint64_t stage) {
    const uint32_t cur = vk_draw_crumbs_seq();
    const DrawCrumb* c = cur - seq > DRAW_CRUMB_N ? nullptr : crumb_find(seq);
    if (!c) {
        rt_log("  stage=%#llx marker=%u (evicted, cur=%u)", (ull)stage, seq, cur);
        return;
    }
    rt_log("  stage=%#llx:", (ull)stage);
    print_crumb(seq, c);
}

void vk_draw_crumbs_key_hex(char* out, const uint8_t* k) {
    static const char hex[] = "0123456789abcdef";
    bool zero = true;
    for (int i = 0; i < 8; i++) zero = zero && !k[i];
    if (zero) {
        strcpy(out, "-");
        return;
    }
    for (int i = 0; i < 8; i++) out[2 * i] = hex[k[i] >> 4], out[2 * i + 1] = hex[k[i] & 15];
    out[16] = 0;
}
