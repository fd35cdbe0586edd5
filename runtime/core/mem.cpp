// The guest address space and the guest memory services for host code.
//
// Locks, always taken in this order: the memory lock (heap size, permission tables, moved
// stacks, alias page map, mapped bytes), the write-tracking lock (frozen flags, thaw times, and
// every commit, decommit and protection change), the platform's own lock. The kernel-region
// allocator has a lock of its own, taken before the write-tracking lock. The write-fault hook
// runs inside the fault handler and takes only the write-tracking lock, so no code touches guest
// memory while holding it.
#include "core/mem.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "core/game_host.h"
#include "core/ldr.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t K64 = 64 * KiB;
// Offsets from the block's base B: the stack window is [B + 256 MiB, B + 2.25 GiB) and the heap
// window [B + 2.5 GiB, B + 6.5 GiB), which leaves a 256 MiB gap between them.
constexpr uint64_t STACK_OFF = 0x10000000;
constexpr uint64_t STACK_SIZE = 0x80000000;
constexpr uint64_t HEAP_OFF = 0xa0000000;
constexpr uint64_t HEAP_SIZE = 0x100000000;
constexpr uint64_t POOL_DEFAULT = 0x240000000;
// With a module window that starts below this, mem_init does not search for a block at all and
// goes straight to rt_reexec.
constexpr uint64_t MIN_WINDOW = 11 * GiB;
constexpr int MAX_STACKS = 4096;
constexpr uint64_t NGRANULES = MEM_GUEST_END / MEM_GRANULE;
// 512 for a 2 MiB granule, so the count of a full chunk fits the 16-bit entries of alias_run.
constexpr uint64_t CHUNK_PAGES = MEM_GRANULE / (4 * KiB);
constexpr int KCLASSES = 29;  // 64 bytes .. 16 GiB
// How long a granule stays unfreezable after a mem_thaw call, so that memory the host keeps
// thawing does not switch protection back and forth.
constexpr uint32_t THAW_BLOCK_MS = 5000;
// Bounds the region arrays in mem_freeze; a granule split into more runs of differing state than
// this is left unfrozen.
constexpr int FREEZE_MAX_REGIONS = 16;
// Freezing adds host mappings; past this many the granule is left unfrozen (it still works, its
// written pages are only found by querying).
constexpr uint32_t FREEZE_MAP_LIMIT = 16384;

using ull = unsigned long long;

// For both helpers a must be a power of two. up also needs v + a - 1 not to wrap: up(0x1001,
// 0x1000) is 0x2000, but a v in the last page below 2^64 gives 0.
inline uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
inline uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
// [lo, lo + n) lies inside [base, base + size), without wrapping.
inline bool inside(uint64_t lo, uint64_t n, uint64_t base, uint64_t size) {
    // The order matters: lo - base is meaningful only once lo >= base holds, and size - (lo -
    // base) only once the offset is within size. No sum lo + n is formed, so a huge n from the
    // guest simply fails.
    return lo >= base && lo - base <= size && n <= size - (lo - base);
}
// Half-open ranges: two that merely touch do not overlap. The callers pass ranges already checked
// to lie in a region, so the sums do not wrap.
inline bool overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// While an entry stands, the live contents are at dst and the pages at src are inaccessible.
// Entries overlap neither in dst nor in src, so an address matches at most one entry on either
// side.
struct MovedStack {
    uint64_t dst, src, size;
};

// A non-zero L.pool is the sign that mem_init has finished. Fields read without the lock
// (heap_size, nstacks, the perm pointers) are stored with release after the data they describe is
// ready.
struct Space {
    RtGuestLayout L;  // written once by mem_init
    uint64_t block;   // B, base of the stack-and-heap block
    PlatMutex lock;   // the memory lock
    volatile uint64_t heap_size;
    uint64_t mapped;     // physical bytes mapped into the alias region
    uint8_t* alias_map;   // one byte per alias page, 1 = mapped
    uint16_t* alias_run;  // mapped pages of each 2 MiB chunk of the alias map
    MovedStack stacks[MAX_STACKS];
    volatile int nstacks;
    uint8_t* perm[LDR_MAX_MODULES];  // per loaded module: a byte per data page (permission | 0x10)
    // Bytes of the host area in use, counted from its start and including alignment padding. It
    // only grows, as mem_host_alloc has no counterpart that gives memory back.
    uint64_t host_used;
    int src_logs;      // "[RED] mem: ... not heap, alias or module data" lines written
    int refusal_logs;  // "[RED] mem: ... refused" lines written
    int lazy;          // KEZ_HEAP_LAZY, -1 until read
    uint64_t generation;  // changes that took memory away or changed its access (atomic)
};
Space S = {};

// Says who asked for a thaw. It selects the counter to raise, and THAW_CALL alone also stamps
// thaw_ms, which holds off the next freeze.
enum ThawKind { THAW_FAULT, THAW_CALL, THAW_CHANGE };

// A frozen granule has its committed pages read-only, so the first write faults and thaws it. The
// flag and the page protection change together under the lock; code that altered one without the
// other would leave pages read-only with nobody to reopen them.
struct Tracking {
    PlatMutex lock;
    uint8_t frozen[NGRANULES];
    uint32_t thaw_ms[NGRANULES];  // last mem_thaw, lowest bit set; 0 for never
    volatile int64_t nfrozen;
    volatile int64_t freezes, fault_thaws, call_thaws, change_thaws;
};
Tracking T;

// Power-of-two size classes, 64 << c bytes. Free blocks form a linked list per class, with the
// link kept in the first 8 bytes of the block itself; new blocks are cut at bump. Memory is
// committed up to committed, which stays at or above bump.
struct KernelHeap {
    PlatMutex lock;
    uint64_t free_head[KCLASSES];
    uint64_t bump;
    uint64_t committed;
};
KernelHeap K;

volatile int64_t reads_layout, reads_os;

// The setting is read once and kept, so growing, shrinking and touching the heap agree on the
// mode. Before mem_init S is all zeros and this answers 0.
int heap_lazy() {
    if (S.lazy < 0) S.lazy = rt_knob("HEAP_LAZY", "1") ? 1 : 0;
    return S.lazy;
}

// Bit 0 is set so that a stamp can't be the 0 that means "never". The 32-bit clock wraps after
// about 49 days; mem_freeze subtracts unsigned values, so an interval across the wrap still comes
// out right.
uint32_t now_ms32() { return (uint32_t)plat_now_ms() | 1; }

bool in_block(uint64_t a, uint64_t n) { return inside(a, n, S.block, MEM_BLOCK_SIZE); }
bool in_alias(uint64_t a, uint64_t n) { return inside(a, n, S.L.alias.base, S.L.alias.size); }
// Tests against the current heap size, not the 4 GiB window, so the answer can change unless the
// memory lock is held.
bool in_heap(uint64_t a, uint64_t n) { return inside(a, n, S.L.heap.base, S.heap_size); }

// ---- write tracking ----

// Under T.lock. Returns whether the granule was frozen.
bool thaw_granule(uint64_t g, ThawKind kind) {
    // Stamped before the frozen test: mem_thaw on a granule that isn't frozen must hold off a
    // freeze too.
    if (kind == THAW_CALL) T.thaw_ms[g] = now_ms32();
    if (!T.frozen[g]) return false;
    uint64_t a = g * MEM_GRANULE, end = a + MEM_GRANULE;
    // A granule can mix reserved and committed pages, so it is walked run by run. mem_freeze
    // accepts just read-write and reserved runs, and protection changes thaw first, so a read-only
    // run here is one that the freeze made and read-write is its former state.
    while (a < end) {
        uint64_t e = end;
        int st = plat_mem_state((const void*)a, end, &e);
        // A query that reports no progress would loop for ever; the rest of the granule is then
        // taken as one run.
        if (e <= a) e = end;
        if (st == PLAT_PROT_READ && !plat_mem_protect((void*)a, e - a, PLAT_PROT_RW))
            rt_fatal("memory: thawing %#llx+%#llx failed", (ull)a, (ull)(e - a));
        a = e;
    }
    T.frozen[g] = 0;
    __atomic_sub_fetch(&T.nfrozen, 1, __ATOMIC_RELAXED);
    volatile int64_t* counter = kind == THAW_FAULT ? &T.fault_thaws : kind == THAW_CALL ? &T.call_thaws : &T.change_thaws;
    __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    return true;
}

// Under T.lock: every granule [a, a + n) touches below 2^39.
void thaw_range(uint64_t a, uint64_t n, ThawKind kind) {
    if (!n || a >= MEM_GUEST_END) return;
    // A range that wraps or passes the end is cut to the last byte below the end. With 2 MiB
    // granules, a = 0x3ff000 and n = 0x2000 give last = 0x400fff, so granules 1 and 2 are thawed.
    uint64_t last = a + n - 1 < a || a + n > MEM_GUEST_END ? MEM_GUEST_END - 1 : a + n - 1;
    for (uint64_t g = a / MEM_GRANULE; g <= last / MEM_GRANULE; g++) thaw_granule(g, kind);
}

// Pages opened without a commit of ours (the lazy heap's window grows over them): a granule
// frozen while they were reserved no longer watches them.
void change_thaw(uint64_t a, uint64_t n) {
    plat_mutex_lock(&T.lock);
    thaw_range(a, n, THAW_CHANGE);
    plat_mutex_unlock(&T.lock);
}

// Commits, decommits and protection changes of the address space: frozen granules of the range
// are thawed first, and a refusal by the OS is fatal.
void change_commit(uint64_t a, uint64_t n, const char* what) {
    // The lock spans the thaw and the commit; otherwise mem_freeze could freeze the granule in
    // between and miss the new pages. The generation is not raised, because a commit takes nothing
    // away from a reader.
    plat_mutex_lock(&T.lock);
    thaw_range(a, n, THAW_CHANGE);
    int ok = plat_mem_commit((void*)a, n);
    plat_mutex_unlock(&T.lock);
    if (!ok) rt_fatal("memory: commit %s %#llx+%#llx failed", what, (ull)a, (ull)n);
}

// Under the memory lock, before the change: a holder of the lock finds the new generation.
void count_change() { __atomic_add_fetch(&S.generation, 1, __ATOMIC_RELEASE); }

// The callers hold the memory lock exclusively, which is what lets mem_hold promise a steady
// generation. As in change_commit, the lock is dropped before the fatal exit.
void change_decommit(uint64_t a, uint64_t n, const char* what) {
    count_change();
    plat_mutex_lock(&T.lock);
    thaw_range(a, n, THAW_CHANGE);
    int ok = plat_mem_decommit((void*)a, n);
    plat_mutex_unlock(&T.lock);
    if (!ok) rt_fatal("memory: decommit %s %#llx+%#llx failed", what, (ull)a, (ull)n);
}

void change_protect(uint64_t a, uint64_t n, int prot, const char* what) {
    count_change();
    plat_mutex_lock(&T.lock);
    thaw_range(a, n, THAW_CHANGE);
    int ok = plat_mem_protect((void*)a, n, prot);
    plat_mutex_unlock(&T.lock);
    if (!ok) rt_fatal("memory: protect %s %#llx+%#llx failed", what, (ull)a, (ull)n);
}

// ---- loaded modules ----

// Sum of the loaded modules' sizes, rounded up to 4 KiB.
uint64_t modules_bytes() {
    // The sum is rounded once, not per module: two modules of 0x1800 bytes count as 0x3000, not
    // 0x4000.
    uint64_t sum = 0;
    for (int i = 0, n = ldr_count(); i < n; i++)
        if (const RtLoaded* m = ldr_module(i)) sum += m->size;
    return up(sum, PAGE);
}

// The module whose data part holds all of [a, a + n), or -1.
int module_data_of(uint64_t a, uint64_t n) {
    // The data_off <= size test keeps size - data_off from wrapping to a huge length. A range that
    // runs from one module into the next matches neither.
    for (int i = 0, c = ldr_count(); i < c; i++) {
        const RtLoaded* m = ldr_module(i);
        if (m && m->data_off <= m->size && inside(a, n, m->base + m->data_off, m->size - m->data_off)) return i;
    }
    return -1;
}

// The module holding all of [a, a + n), or -1.
int module_of(uint64_t a, uint64_t n) {
    for (int i = 0, c = ldr_count(); i < c; i++) {
        const RtLoaded* m = ldr_module(i);
        if (m && inside(a, n, m->base, m->size)) return i;
    }
    return -1;
}

// Under the memory lock, exclusively.
uint8_t* perm_table(int i) {
    // The table is made on the first permission or attribute change; until then a null pointer
    // stands for "all read-write". The release store comes after the fill, since
    // mem_guest_readable reads the table without the lock.
    if (i >= LDR_MAX_MODULES) rt_fatal("memory: module permission table");
    if (!S.perm[i]) {
        const RtLoaded* m = ldr_module(i);
        uint64_t pages = (m->size - m->data_off) / PAGE;
        uint8_t* t = (uint8_t*)malloc(pages ? pages : 1);
        if (!t) rt_fatal("memory: module permission table");
        memset(t, MEM_PERM_RW, pages);
        __atomic_store_n(&S.perm[i], t, __ATOMIC_RELEASE);
    }
    return S.perm[i];
}

// ---- layout ----

[[noreturn]] void layout_fatal(const char* what, const RtLayoutEntry& e) {
    rt_fatal("memory: the game library's layout entry %s (base %#llx size %#llx) %s", e.name ? e.name : "(unnamed)",
             (ull)e.base, (ull)e.size, what);
}

// The layout drives every reservation: a table out of order, overlapping or misaligned would
// give a wrong module window, so it is checked before anything is reserved.
void check_game_layout(const RtLayoutEntry* lay, int n) {
    // Runs before any reservation. The entries must be sorted by base, because mem_init takes the
    // window from the first base and the last end alone.
    if (!lay || n < 1 || n > KEZ_MAX_MODULES)
        rt_fatal("memory: the game library's layout has %d entries (1 to %d allowed)", n, KEZ_MAX_MODULES);
    for (int i = 0; i < n; i++) {
        const RtLayoutEntry& e = lay[i];
        if (!e.name) layout_fatal("has no name", e);
        if (!e.size) layout_fatal("has size 0", e);
        if (e.base % K64) layout_fatal("is not 64 KiB aligned", e);
        // Written as a subtraction so that base + size can't wrap. It also makes the sum over the
        // previous entry two lines below sound, as that entry has already passed this test.
        if (e.base >= MEM_GUEST_END || e.size > MEM_GUEST_END - e.base) layout_fatal("does not end below 2^39", e);
        if (i && e.base <= lay[i - 1].base) layout_fatal("is not above the entry before it", e);
        if (i && lay[i - 1].base + lay[i - 1].size > e.base) layout_fatal("overlaps the entry before it", e);
    }
}

void reserve_or_reexec(uint64_t a, uint64_t n, const char* what) {
    // These ranges have fixed addresses, so there is no other place to try when the reservation is
    // refused.
    if (!plat_mem_reserve((void*)a, n, 0)) rt_reexec(what);
}

// Reads KEZ_APP_POOL: a byte count that needs 64 bits (decimal, or hexadecimal after "0x"); 0 for
// anything else, which stops the start.
uint64_t read_pool() {
    // Unset and empty both mean the default of 9 GiB. A malformed or non-positive value returns 0,
    // which mem_init turns into a fatal message; the pool must not be 0, since 0 means "not
    // initialised".
    const char* v = cfg_get("KEZ_APP_POOL");
    if (!v || !*v) return POOL_DEFAULT;
    int64_t pool = 0;
    return cfg_parse_num(v, 1, INT64_MAX, &pool) ? (uint64_t)pool : 0;
}

// ---- queries ----

// The run of alias pages [*lo, *hi) around page p that are all mapped or all unmapped; returns
// their state. Whole 2 MiB chunks of that state are skipped by their count and the rest of the
// map 8 pages at a time, so the cost follows the runs, not the 64 GiB region. Under the memory
// lock.
uint8_t alias_run_around(uint64_t p, uint64_t* lo_out, uint64_t* hi_out) {
    const uint8_t* map = S.alias_map;
    const uint64_t n = S.L.alias.size / PAGE;
    const uint8_t v = map[p];
    // The count a chunk must have to be skipped whole: 512 when looking for mapped pages, 0 for
    // unmapped ones. This relies on physical() keeping alias_run in step with alias_map.
    const uint16_t full = v ? (uint16_t)CHUNK_PAGES : 0;
    const uint64_t word = v ? 0x0101010101010101ull : 0;
    auto word_at = [&](uint64_t q) {
        uint64_t w;
        memcpy(&w, map + q, 8);
        return w;
    };
    // With just pages 256 to 271 mapped and p = 256, hi goes singly to 264, jumps 8 pages to 272
    // and stops at the unmapped page. The 8-page and chunk steps are taken at aligned positions,
    // so they stay inside the map.
    uint64_t hi = p + 1;
    while (hi < n) {
        if (hi % CHUNK_PAGES == 0 && S.alias_run[hi / CHUNK_PAGES] == full) hi += CHUNK_PAGES;
        else if (hi % 8 == 0 && word_at(hi) == word) hi += 8;
        else if (map[hi] == v) hi++;
        else break;
    }
    // The same walk downwards. lo is the first page already accepted, so the chunk and the word
    // looked at are the ones ending at lo: from lo = 1024 the chunk tested is number 1, pages 512
    // to 1023.
    uint64_t lo = p;
    while (lo > 0) {
        if (lo % CHUNK_PAGES == 0 && S.alias_run[lo / CHUNK_PAGES - 1] == full) lo -= CHUNK_PAGES;
        else if (lo % 8 == 0 && word_at(lo - 8) == word) lo -= 8;
        else if (map[lo - 1] == v) lo--;
        else break;
    }
    *lo_out = lo;
    *hi_out = hi;
    return v;
}

// The answer of QueryMemory before moved stacks are applied. Under the memory lock.
RtMemoryInfo query_base(uint64_t a) {
    RtMemoryInfo r = {};
    const RtGuestLayout& L = S.L;
    // The branches below run in address order through the block, then the other regions, and each
    // relies on the ones before it having failed. The answer describes the whole run that holds a,
    // not the part from a onwards.
    uint64_t B = S.block, hb = L.heap.base, hs = S.heap_size;
    auto set = [&](uint64_t base, uint64_t size, uint32_t state, uint32_t attr, uint32_t perm) {
        r.base = base;
        r.size = size;
        r.state = state;
        r.attribute = attr;
        r.permission = perm;
    };
    // Everything from 2^39 up is one inaccessible run; the unsigned 0 - MEM_GUEST_END is its
    // length up to 2^64.
    if (a >= MEM_GUEST_END) {
        set(MEM_GUEST_END, 0 - MEM_GUEST_END, MEM_STATE_INACCESSIBLE, 0, 0);
    } else if (a < B) {
        set(0, B, MEM_STATE_FREE, 0, 0);
    } else if (a < hb) {
        set(B, hb - B, MEM_STATE_FREE, 0, 0);
    } else if (a < hb + hs) {
        set(hb, hs, MEM_STATE_NORMAL, 0, MEM_PERM_RW);
    } else if (a < B + MEM_BLOCK_SIZE) {
        set(hb + hs, B + MEM_BLOCK_SIZE - (hb + hs), MEM_STATE_FREE, 0, 0);
    } else if (a >= L.alias.base && a < L.alias.base + L.alias.size) {
        uint64_t lo, hi;
        uint8_t v = alias_run_around((a - L.alias.base) / PAGE, &lo, &hi);
        set(L.alias.base + lo * PAGE, (hi - lo) * PAGE, v ? (uint32_t)MEM_STATE_NORMAL : (uint32_t)MEM_STATE_FREE, 0, v ? (uint32_t)MEM_PERM_RW : 0u);
    } else if (int i = module_of(a, 1); i >= 0) {
        const RtLoaded* m = ldr_module(i);
        uint64_t off = a - m->base;
        if (off < m->data_off) {
            // The text end is rounded up to a page but not past the data part. With text_end
            // 0x1234 and data_off 0x5000 the module reads as 0x2000 bytes of code, 0x3000 bytes
            // read-only, then data.
            uint64_t text = up(m->text_end, PAGE) < m->data_off ? up(m->text_end, PAGE) : m->data_off;
            if (off < text) set(m->base, text, MEM_STATE_CODE, 0, MEM_PERM_RX);
            else set(m->base + text, m->data_off - text, MEM_STATE_CODE, 0, MEM_PERM_R);
        } else if (const uint8_t* t = S.perm[i]) {
            // Runs are formed from the whole table byte, so a locked page and an unlocked one with
            // equal permission are reported apart. The byte is then split into attribute and
            // permission.
            uint64_t p = (off - m->data_off) / PAGE, n = (m->size - m->data_off) / PAGE;
            uint8_t v = t[p];
            uint64_t lo = p, hi = p + 1;
            while (lo > 0 && t[lo - 1] == v) lo--;
            while (hi < n && t[hi] == v) hi++;
            set(m->base + m->data_off + lo * PAGE, (hi - lo) * PAGE, MEM_STATE_CODE_DATA, v & MEM_ATTR_LOCKED,
                v & ~MEM_ATTR_LOCKED);
        } else {
            set(m->base + m->data_off, m->size - m->data_off, MEM_STATE_CODE_DATA, 0, MEM_PERM_RW);
        }
    } else if (a >= L.kernel.base && a < L.kernel.base + L.kernel.size) {
        set(L.kernel.base, L.kernel.size, MEM_STATE_THREAD_LOCAL, 0, MEM_PERM_RW);
    } else if (a >= L.hostfn.base && a < L.hostfn.base + L.hostfn.size) {
        set(L.hostfn.base, L.hostfn.size, MEM_STATE_INACCESSIBLE, 0, 0);
    } else {
        // Host memory: the gap between the nearest known regions.
        uint64_t lo = B + MEM_BLOCK_SIZE, hi = MEM_GUEST_END;
        // Narrows the gap from both sides: a region that ends at or below a raises lo, one that
        // starts above a lowers hi. No region listed here holds a, or an earlier branch would have
        // answered.
        auto known = [&](uint64_t base, uint64_t size) {
            if (base + size <= a && base + size > lo) lo = base + size;
            if (base > a && base < hi) hi = base;
        };
        known(B, MEM_BLOCK_SIZE);
        known(L.alias.base, L.alias.size);
        known(L.kernel.base, L.kernel.size);
        known(L.hostfn.base, L.hostfn.size);
        for (int i = 0, c = ldr_count(); i < c; i++)
            if (const RtLoaded* m = ldr_module(i)) known(m->base, m->size);
        set(lo, hi - lo, MEM_STATE_CODE, 0, MEM_PERM_RX);
    }
    return r;
}

// Cuts [r.base, r.base + r.size) so that it does not reach into [b, b + n), which does not hold a.
void cut_around(RtMemoryInfo& r, uint64_t a, uint64_t b, uint64_t n) {
    // Example: for r = [0x1000, 0x9000) and a = 0x5000, cutting around [0x2000, 0x3000) gives
    // [0x3000, 0x9000). A range that lies outside r changes nothing.
    uint64_t lo = r.base, hi = r.base + r.size;
    if (b + n <= a && b + n > lo) lo = b + n;
    if (b > a && b < hi) hi = b;
    r.base = lo;
    r.size = hi - lo;
}

// ---- stack moves and physical memory ----

uint32_t stack_refused(bool unmap, uint64_t dst, uint64_t src, uint64_t size, uint32_t res, bool heap, bool alias) {
    // Called under the memory lock, which guards the counter and nstacks. After eight lines it
    // stays silent, so a guest that retries in a loop can't flood the log.
    if (S.refusal_logs < 8) {
        S.refusal_logs++;
        rt_log("[RED] mem: %s of a stack %#llx -> %#llx (%#llx bytes) refused (%#x): %u moved stacks of %u, heap %d alias %d",
               unmap ? "UnmapMemory" : "MapMemory", (ull)src, (ull)dst, (ull)size, res, (unsigned)S.nstacks,
               (unsigned)MAX_STACKS, heap ? 1 : 0, alias ? 1 : 0);
    }
    return res;
}

uint32_t stack_move(uint64_t dst, uint64_t src, uint64_t size, bool unmap) {
    // OR-ing the three values tests them for page alignment at once: a low bit set in one shows in
    // the result.
    if (!size || (dst | src | size) % PAGE) return MEM_ERR_ADDRESS;
    if (!inside(dst, size, S.L.stack.base, S.L.stack.size)) return MEM_ERR_REGION;
    plat_mutex_lock(&S.lock);
    // The source is classified under the lock because heap_size can change until then. A source
    // must lie wholly in one kind of memory; a range across two kinds is refused.
    bool heap = in_heap(src, size), alias = in_alias(src, size);
    int mod = heap || alias ? -1 : module_data_of(src, size);
    if (!heap && !alias && mod < 0) {
        if (S.src_logs < 4) {
            S.src_logs++;
            rt_log("[RED] mem: %s of a stack from %#llx (%#llx bytes): not heap, alias or module data",
                   unmap ? "UnmapMemory" : "MapMemory", (ull)src, (ull)size);
        }
        plat_mutex_unlock(&S.lock);
        return MEM_ERR_REGION;
    }
    uint32_t res = MEM_OK;
    // Unmapped alias pages have no memory behind them, so one such page refuses the whole move
    // before anything is changed.
    if (alias) {
        uint64_t p0 = (src - S.L.alias.base) / PAGE;
        for (uint64_t p = p0; p < p0 + size / PAGE; p++)
            if (!S.alias_map[p]) {
                res = MEM_ERR_REGION;
                break;
            }
    }
    if (mod >= 0 && !unmap && S.perm[mod]) {
        // Module data the guest made inaccessible cannot be copied from.
        const RtLoaded* m = ldr_module(mod);
        uint64_t p0 = (src - m->base - m->data_off) / PAGE;
        for (uint64_t p = p0; p < p0 + size / PAGE && res == MEM_OK; p++)
            if ((S.perm[mod][p] & ~MEM_ATTR_LOCKED) == MEM_PERM_NONE) res = MEM_ERR_STATE;
    }
    // An unmap must name the same dst, src and size as the map did. Undoing just a part of a move
    // finds no entry and gives MEM_ERR_STATE.
    int found = -1;
    for (int i = 0; i < S.nstacks; i++)
        if (S.stacks[i].dst == dst && S.stacks[i].src == src && S.stacks[i].size == size) found = i;
    if (res == MEM_OK && !unmap) {
        // Neither side may overlap an existing move: a shared source would already be inaccessible
        // to the copy, and a shared destination would be overwritten.
        if (S.nstacks == MAX_STACKS) res = MEM_ERR_STATE;
        for (int i = 0; i < S.nstacks && res == MEM_OK; i++)
            if (overlap(dst, size, S.stacks[i].dst, S.stacks[i].size) || overlap(src, size, S.stacks[i].src, S.stacks[i].size))
                res = MEM_ERR_STATE;
        if (res == MEM_OK) {
            // The order is fixed: dst needs pages before the copy, and src must be readable until
            // the copy is done. The entry is written before the count is raised, so an index below
            // nstacks has its data in place.
            change_commit(dst, size, "moved stack");
            memcpy((void*)dst, (const void*)src, size);
            change_protect(src, size, PLAT_PROT_NONE, "moved stack source");
            S.stacks[S.nstacks] = MovedStack{dst, src, size};
            __atomic_store_n(&S.nstacks, S.nstacks + 1, __ATOMIC_RELEASE);
        }
    } else if (res == MEM_OK) {
        if (found < 0) {
            res = MEM_ERR_STATE;
        } else {
            // The reverse order of the map: src is reopened, the contents go back, and then dst
            // gives up its pages. A decommit before the copy would lose the stack.
            change_protect(src, size, PLAT_PROT_RW, "moved stack source");
            memcpy((void*)src, (const void*)dst, size);
            change_decommit(dst, size, "moved stack");
            // The last entry fills the hole, so the table stays dense but does not keep its order.
            // Nothing depends on the order, as entries do not overlap.
            S.stacks[found] = S.stacks[S.nstacks - 1];
            __atomic_store_n(&S.nstacks, S.nstacks - 1, __ATOMIC_RELEASE);
        }
    }
    if (res != MEM_OK) stack_refused(unmap, dst, src, size, res, heap, alias);
    plat_mutex_unlock(&S.lock);
    return res;
}

// Both directions leave pages that are already in the wanted state alone, so mapping over a mapped
// range keeps its contents. The checks come before the first change: a refusal leaves the map as
// it was.
uint32_t physical(uint64_t addr, uint64_t size, bool unmap) {
    if (!size || (addr | size) % PAGE) return MEM_ERR_ADDRESS;
    if (!in_alias(addr, size)) return MEM_ERR_REGION;
    plat_mutex_lock(&S.lock);
    uint32_t res = MEM_OK;
    uint64_t p0 = (addr - S.L.alias.base) / PAGE, p1 = p0 + size / PAGE;
    uint8_t* map = S.alias_map;
    // Each run of pages in the other state is committed or decommitted as a whole.
    auto runs = [&](uint8_t from, auto fn) {
        for (uint64_t p = p0; p < p1;) {
            if (map[p] != from) {
                p++;
                continue;
            }
            uint64_t q = p;
            while (q < p1 && map[q] == from) q++;
            fn(S.L.alias.base + p * PAGE, (q - p) * PAGE);
            // from ^ 1 turns 0 into 1 and 1 into 0. The page map and the chunk counts below must
            // change together, or alias_run_around would skip chunks wrongly.
            memset(map + p, from ^ 1, q - p);
            // Splits the run at chunk borders. For pages 510 to 514 being mapped, chunk 0 gains 2
            // and chunk 1 gains 3.
            for (uint64_t c = p / CHUNK_PAGES; c * CHUNK_PAGES < q; c++) {
                uint64_t lo = c * CHUNK_PAGES > p ? c * CHUNK_PAGES : p;
                uint64_t hi = (c + 1) * CHUNK_PAGES < q ? (c + 1) * CHUNK_PAGES : q;
                S.alias_run[c] = (uint16_t)(from ? S.alias_run[c] - (hi - lo) : S.alias_run[c] + (hi - lo));
            }
            p = q;
        }
    };
    if (unmap) {
        // The source pages of a moved stack must stay, because the unmap of that stack copies the
        // contents back into them.
        for (int i = 0; i < S.nstacks; i++)
            if (overlap(addr, size, S.stacks[i].src, S.stacks[i].size)) res = MEM_ERR_REGION;
        if (res == MEM_OK)
            runs(1, [](uint64_t a, uint64_t n) {
                change_decommit(a, n, "physical memory");
                S.mapped -= n;
            });
    } else {
        // Pages already mapped are not charged again: with 16 of 32 pages mapped, fresh is 64 KiB.
        // Physical memory, heap and modules share the one pool.
        uint64_t fresh = 0;
        for (uint64_t p = p0; p < p1; p++) fresh += map[p] ? 0 : PAGE;
        if (S.mapped + fresh + S.heap_size + modules_bytes() > S.L.pool) res = MEM_ERR_LIMIT;
        else
            runs(0, [](uint64_t a, uint64_t n) {
                change_commit(a, n, "physical memory");
                S.mapped += n;
            });
    }
    if (res != MEM_OK)
        rt_log("%sMapPhysicalMemory %#llx+%#llx failed %#x (alias %#llx used, heap %#llx)", unmap ? "Un" : "", (ull)addr,
               (ull)size, res, (ull)S.mapped, (ull)S.heap_size);
    plat_mutex_unlock(&S.lock);
    return res;
}

// The address is tested first, so a call with both values wrong gets the address error. A range
// that passes can be divided into whole pages for the permission table.
uint32_t check_page_range(uint64_t addr, uint64_t size) {
    if (addr % PAGE) return MEM_ERR_ADDRESS;
    if (!size || size % PAGE) return MEM_ERR_SIZE;
    return MEM_OK;
}

}  // namespace

// ---- layout ----

void mem_init() {
    // The pool is the last field set, so a second call returns here and the layout stays as it is
    // for the whole run.
    if (S.L.pool) return;
    // The zeroed S would read as "lazy heap off"; -1 makes heap_lazy read the setting at its next
    // call.
    S.lazy = -1;
    int n = 0;
    const RtLayoutEntry* lay = game_host_layout(&n);
    check_game_layout(lay, n);
    uint64_t win_lo = lay[0].base, win_hi = up(lay[n - 1].base + lay[n - 1].size, K64);
    if (win_hi > MEM_KERNEL_BASE) rt_fatal("memory: modules end at %#llx, inside the kernel region", (ull)win_hi);

    reserve_or_reexec(win_lo, win_hi - win_lo, "the module window");
    reserve_or_reexec(MEM_KERNEL_BASE, MEM_KERNEL_SIZE, "the kernel region");
    reserve_or_reexec(MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, "the host-function window");
    reserve_or_reexec(MEM_GPU_ONLY_BASE, MEM_GPU_ONLY_SIZE, "the GPU-only window");

    uint64_t B = 0, A = 0;
    // The block is tried at each GiB from 4 GiB upwards as long as it ends below the module
    // window; the first reservation that succeeds is kept.
    if (win_lo >= MIN_WINDOW)
        for (uint64_t b = 4 * GiB; b + MEM_BLOCK_SIZE <= win_lo; b += GiB)
            if (plat_mem_reserve((void*)b, MEM_BLOCK_SIZE, 1)) {
                B = b;
                break;
            }
    if (B) {
        // The alias region starts on a 4 GiB boundary at least 7 GiB above B. For B = 4 GiB the
        // first try is down(14 GiB) = 12 GiB, and for B = 6 GiB it is 16 GiB. It too must end
        // below the modules.
        for (uint64_t a = down(B + 10 * GiB, 4 * GiB); a + MEM_ALIAS_SIZE <= win_lo; a += 4 * GiB)
            if (plat_mem_reserve((void*)a, MEM_ALIAS_SIZE, 1)) {
                A = a;
                break;
            }
        if (!A) rt_reexec("a 64 GiB alias region below 2^39");
    } else {
        char what[64];
        snprintf(what, sizeof what, "a %llu GiB stack and heap block below 2^39", (ull)(MEM_BLOCK_SIZE / GiB));
        rt_reexec(what);
    }

    // The regions are known before the write-fault hook can be asked about them.
    RtGuestLayout& L = S.L;
    S.block = B;
    L.alias = RtRange{A, MEM_ALIAS_SIZE};
    plat_mem_fault_hook(mem_write_fault);
    // For 64 GiB this is 16 MiB of page bytes and 64 KiB of chunk counts. Both must start as
    // zeros, which means "nothing mapped".
    S.alias_map = (uint8_t*)plat_mem_alloc(MEM_ALIAS_SIZE / PAGE);
    S.alias_run = (uint16_t*)plat_mem_alloc(MEM_ALIAS_SIZE / PAGE / CHUNK_PAGES * sizeof(uint16_t));
    if (!S.alias_map || !S.alias_run) rt_fatal("memory: cannot allocate the alias page map");

    // Needed before read_pool, which looks up its value in the configuration.
    cfg_init();
    uint64_t pool = read_pool();
    if (!pool) rt_fatal("memory: KEZ_APP_POOL '%s' is not a byte count above 0", cfg_get("KEZ_APP_POOL"));

    // Equal values mean that nothing is committed yet, so the first mem_kernel_alloc commits a 64
    // KiB step.
    K.bump = K.committed = MEM_KERNEL_BASE;
    L.aslr = RtRange{B, MEM_GUEST_END - B};
    L.stack = RtRange{B + STACK_OFF, STACK_SIZE};
    L.heap = RtRange{B + HEAP_OFF, HEAP_SIZE};
    L.kernel = RtRange{MEM_KERNEL_BASE, MEM_KERNEL_SIZE};
    L.hostfn = RtRange{MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE};
    // Stored last and with release: a thread that loads a non-zero pool with acquire also sees the
    // regions set above.
    __atomic_store_n(&L.pool, pool, __ATOMIC_RELEASE);
}

const RtGuestLayout* mem_layout() { return &S.L; }

uint32_t mem_set_heap_size(uint64_t size, uint64_t* base) {
    plat_mutex_lock(&S.lock);
    // Sizes are multiples of 2 MiB and count against the same pool as physical memory and modules.
    // A refusal leaves both the heap and *base untouched.
    if (size % (2 * MiB) || size > S.L.heap.size || size + modules_bytes() > S.L.pool) {
        plat_mutex_unlock(&S.lock);
        return MEM_ERR_STATE;
    }
    uint64_t hb = S.L.heap.base, old = S.heap_size;
    // A moved stack's source would lose its contents (and its way back) with the pages.
    for (int i = 0; i < S.nstacks && size < old; i++)
        if (overlap(hb + size, old - size, S.stacks[i].src, S.stacks[i].size)) {
            plat_mutex_unlock(&S.lock);
            return MEM_ERR_STATE;
        }
    int lazy = heap_lazy();
    if (size > old) {
        // A lazy heap grows by widening the window alone; its pages get memory when they are used
        // or through mem_touch. The thaw matters because a granule at the old end may have been
        // frozen while the new pages were just reserved.
        if (lazy) {
            change_thaw(hb + old, size - old);
            plat_mem_lazy(hb, size);
        } else {
            change_commit(hb + old, size - old, "heap");
        }
    } else if (size < old) {
        // The lazy window is cut first, so the pages given back next already lie outside it.
        if (lazy) plat_mem_lazy(hb, size);
        change_decommit(hb + size, old - size, "heap");
    }
    // Published after the pages are ready, for mem_touch and mem_guest_readable, which read the
    // size without the lock.
    __atomic_store_n(&S.heap_size, size, __ATOMIC_RELEASE);
    plat_mutex_unlock(&S.lock);
    if (base) *base = hb;
    return MEM_OK;
}

uint32_t mem_set_permission(uint64_t addr, uint64_t size, uint32_t perm) {
    if (uint32_t r = check_page_range(addr, size)) return r;
    if (perm != MEM_PERM_NONE && perm != MEM_PERM_R && perm != MEM_PERM_RW) return MEM_ERR_PERMISSION;
    int i = module_data_of(addr, size);
    if (i < 0) return MEM_ERR_STATE;
    const RtLoaded* m = ldr_module(i);
    plat_mutex_lock(&S.lock);
    uint8_t* t = perm_table(i);
    uint64_t p0 = (addr - m->base - m->data_off) / PAGE, np = size / PAGE;
    // One locked page refuses the whole call. The scan ends before the first write, so a refused
    // call changes no page.
    for (uint64_t p = p0; p < p0 + np; p++)
        if (t[p] & MEM_ATTR_LOCKED) {
            plat_mutex_unlock(&S.lock);
            return MEM_ERR_STATE;
        }
    // Writing the plain permission can't drop a lock bit, as the scan found none in the range. The
    // table and the host protection are changed under one hold of the lock, so a query sees them
    // agree.
    memset(t + p0, (int)perm, np);
    int prot = perm == MEM_PERM_RW ? PLAT_PROT_RW : perm == MEM_PERM_R ? PLAT_PROT_READ : PLAT_PROT_NONE;
    change_protect(addr, size, prot, "module data");
    plat_mutex_unlock(&S.lock);
    rt_log("%s data permission +%#llx size %#llx perm %u", m->name, (ull)(addr - m->base), (ull)size, perm);
    return MEM_OK;
}

uint32_t mem_set_attribute(uint64_t addr, uint64_t size, uint32_t mask, uint32_t attr) {
    if (uint32_t r = check_page_range(addr, size)) return r;
    // The single accepted request is to set the lock bit; there is no way to clear it again.
    if (mask != MEM_ATTR_LOCKED || attr != MEM_ATTR_LOCKED) return MEM_ERR_PERMISSION;
    int i = module_data_of(addr, size);
    if (i < 0) return MEM_ERR_STATE;
    const RtLoaded* m = ldr_module(i);
    plat_mutex_lock(&S.lock);
    uint8_t* t = perm_table(i);
    uint64_t p0 = (addr - m->base - m->data_off) / PAGE;
    // The bit goes into the table alone and the host protection stays as it is. Its effects are
    // that mem_set_permission refuses the page and mem_query reports the attribute.
    for (uint64_t p = p0; p < p0 + size / PAGE; p++) t[p] |= MEM_ATTR_LOCKED;
    plat_mutex_unlock(&S.lock);
    return MEM_OK;
}

uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t size) { return stack_move(dst, src, size, false); }
uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t size) { return stack_move(dst, src, size, true); }
uint32_t mem_map_physical(uint64_t addr, uint64_t size) { return physical(addr, size, false); }
uint32_t mem_unmap_physical(uint64_t addr, uint64_t size) { return physical(addr, size, true); }

uint32_t mem_query(uint64_t addr, RtMemoryInfo* out) {
    plat_mutex_lock_shared(&S.lock);
    // Answers are layered: the static layout first, then moved destinations, then moved sources,
    // each of which replaces it. If neither matches, the run is trimmed around the moves.
    RtMemoryInfo r = query_base(addr);
    bool done = false;
    for (int i = 0; i < S.nstacks && !done; i++) {
        const MovedStack& s = S.stacks[i];
        if (addr >= s.dst && addr - s.dst < s.size) {
            r = RtMemoryInfo{s.dst, s.size, MEM_STATE_STACK, 0, MEM_PERM_RW, 0, 0, 0};
            done = true;
        }
    }
    for (int i = 0; i < S.nstacks && !done; i++) {
        const MovedStack& s = S.stacks[i];
        if (addr >= s.src && addr - s.src < s.size) {
            r = RtMemoryInfo{s.src, s.size, MEM_STATE_NORMAL, MEM_ATTR_MOVED, MEM_PERM_NONE, 0, 0, 0};
            done = true;
        }
    }
    // Destinations lie in the free stack window and are cut from free runs; sources are cut from
    // normal runs, heap or alias. With a 4 MiB heap and a 16 KiB source at +0x100000, a query at
    // +0x200000 reports [+0x104000, +0x400000).
    if (!done && addr < MEM_GUEST_END) {
        for (int i = 0; i < S.nstacks; i++) {
            const MovedStack& s = S.stacks[i];
            if (r.state == MEM_STATE_FREE) cut_around(r, addr, s.dst, s.size);
            else if (r.state == MEM_STATE_NORMAL) cut_around(r, addr, s.src, s.size);
        }
    }
    plat_mutex_unlock_shared(&S.lock);
    if (out) *out = r;
    return MEM_OK;
}

// An unknown id returns 0 and leaves *value alone. Values from the layout need no lock, as they
// are fixed after mem_init.
int mem_info(uint32_t id, uint64_t* value) {
    const RtGuestLayout& L = S.L;
    uint64_t v;
    switch (id) {
    case 2: v = L.alias.base; break;
    case 3: v = L.alias.size; break;
    case 4: v = L.heap.base; break;
    case 5: v = L.heap.size; break;
    case 6:
    case 21: v = L.pool; break;
    case 7:
    case 22:
        // The lock keeps the sum consistent: without it a heap change could fall between reading
        // the parts.
        plat_mutex_lock_shared(&S.lock);
        v = modules_bytes() + S.heap_size + S.mapped;
        plat_mutex_unlock_shared(&S.lock);
        break;
    case 12: v = L.aslr.base; break;
    case 13: v = L.aslr.size; break;
    case 14: v = L.stack.base; break;
    case 15: v = L.stack.size; break;
    case 16: v = 0x2000000; break;
    case 17: v = 0x1018000; break;
    case 28: v = 0; break;
    default: return 0;
    }
    if (value) *value = v;
    return 1;
}

// ---- kernel region and host area ----

void* mem_kernel_alloc(uint64_t size, uint64_t align) {
    if (!__atomic_load_n(&S.L.pool, __ATOMIC_ACQUIRE)) rt_fatal("mem_kernel_alloc before mem_init");
    // (align & (align - 1)) is zero for powers of two and for 0, which asks for no alignment. The
    // cap is 64 KiB because larger classes are aligned to just that.
    if (align > K64 || (align & (align - 1))) rt_fatal("mem_kernel_alloc: alignment %#llx", (ull)align);
    // Blocks are aligned to their class size up to 64 KiB, so making the class at least as large
    // as the alignment is enough to satisfy it. 100 bytes with alignment 16 give class 1, a
    // 128-byte block.
    uint64_t need = size > align ? size : align;
    if (need > (1ull << (6 + KCLASSES - 1))) rt_fatal("mem_kernel_alloc: %#llx bytes", (ull)size);
    int c = 0;
    while ((64ull << c) < need) c++;
    uint64_t cls = 64ull << c;
    plat_mutex_lock(&K.lock);
    uint64_t blk = K.free_head[c];
    if (blk) {
        // Pops the head; the link to the next free block is read from the block's own first 8
        // bytes.
        K.free_head[c] = *(const uint64_t*)blk;
    } else {
        // Space skipped by rounding bump up is not handed out later. Starting at the region's
        // base, 512 bytes and then 8192 bytes give offsets 0 and 0x2000, and the 0x1e00 bytes
        // between them stay unused.
        blk = up(K.bump, cls < K64 ? cls : K64);
        uint64_t end = blk + cls;
        if (end > MEM_KERNEL_BASE + MEM_KERNEL_SIZE) {
            plat_mutex_unlock(&K.lock);
            rt_fatal("kernel region exhausted (%#llx bytes)", (ull)size);
        }
        if (end > K.committed) {
            // Commits go in 64 KiB steps, so small blocks seldom reach the OS. change_commit takes
            // the write-tracking lock inside K.lock, which is the order given at the top.
            uint64_t to = up(end, K64);
            change_commit(K.committed, to - K.committed, "kernel region");
            K.committed = to;
        }
        K.bump = end;
    }
    plat_mutex_unlock(&K.lock);
    // A reused block still holds old contents and its list link. The clearing covers the size
    // asked for, not the rest of the class, and needs no lock because the block now belongs to the
    // caller.
    memset((void*)blk, 0, size ? size : 1);
    return (void*)blk;
}

void mem_kernel_free(void* block, uint64_t size) {
    uint64_t b = (uint64_t)block;
    if (!b) return;
    if (b < MEM_KERNEL_BASE || b >= MEM_KERNEL_BASE + MEM_KERNEL_SIZE)
        rt_fatal("mem_kernel_free(%p): not in the kernel region", block);
    // The class is worked out from size alone, so size must be the one given at allocation. A
    // larger one would put the block into a list of bigger blocks, and its next owner would write
    // over the neighbour.
    int c = 0;
    while (c < KCLASSES && (64ull << c) < size) c++;
    if (c == KCLASSES) return;  // no block of that size was ever handed out
    plat_mutex_lock(&K.lock);
    *(uint64_t*)b = K.free_head[c];
    // Last freed, first reused: the next allocation of this class gets this block.
    K.free_head[c] = b;
    plat_mutex_unlock(&K.lock);
}

uint64_t mem_host_alloc(uint64_t size, uint64_t align) {
    if (!size) return 0;
    if (align < PAGE) align = PAGE;
    plat_mutex_lock(&S.lock);
    uint64_t start = S.block + MEM_HOST_AREA_OFF, end = S.block + MEM_BLOCK_SIZE;
    uint64_t at = start + S.host_used;
    // Rounds by division, so an alignment that is not a power of two works as well.
    uint64_t blk = (at + align - 1) / align * align;
    uint64_t n = up(size, PAGE);
    // blk < at catches an alignment so large that the rounding wrapped. blk > end is tested before
    // end - blk is used, and size is compared with the whole area because up() could wrap for a
    // size near 2^64.
    if (size > end - start || blk < at || blk > end || n > end - blk) {
        plat_mutex_unlock(&S.lock);
        rt_log("memory: host area full (%#llx bytes asked)", (ull)size);
        return 0;
    }
    change_commit(blk, n, "host area");
    S.host_used = blk + n - start;
    plat_mutex_unlock(&S.lock);
    return blk;
}

// ---- write tracking ----

int mem_freeze(uint64_t addr) {
    // Just whole granules of the block or the alias region can be frozen. The write-fault hook
    // handles the same two regions, so a write to a frozen page is always one it will answer.
    if (addr % MEM_GRANULE || !S.L.pool || !(in_block(addr, MEM_GRANULE) || in_alias(addr, MEM_GRANULE))) return 0;
    uint64_t g = addr / MEM_GRANULE;
    plat_mutex_lock(&T.lock);
    int result = 0;
    uint64_t lo[FREEZE_MAX_REGIONS], hi[FREEZE_MAX_REGIONS];
    int n = 0, walked = 0;
    bool ok = true;
    // Already frozen counts as success; clearing ok skips the walk and the protection below.
    if (T.frozen[g]) {
        result = 1;
        ok = false;
    } else if (T.thaw_ms[g] && now_ms32() - T.thaw_ms[g] < THAW_BLOCK_MS) {
        ok = false;
    } else if (plat_mem_map_count() >= FREEZE_MAP_LIMIT) {
        ok = false;
    }
    uint64_t end = addr + MEM_GRANULE;
    // First pass: collects the read-write runs and changes nothing, so a granule that turns out
    // unfit needs no undoing.
    for (uint64_t a = addr; ok && a < end;) {
        uint64_t e = end;
        int st = plat_mem_state((const void*)a, end, &e);
        if (e <= a) e = end;
        // Reserved runs count as well, so n can't exceed the size of the lo and hi arrays.
        if (++walked > FREEZE_MAX_REGIONS) {
            ok = false;
        } else if (st == PLAT_MEM_RESERVED) {
            // Lazily committed heap pages would be committed read-write behind the freeze.
            if (heap_lazy() && overlap(a, e - a, S.L.heap.base, S.heap_size)) ok = false;
        } else if (st != PLAT_PROT_RW) {
            // A run that is read-only or inaccessible for another reason rules out the freeze,
            // since the thaw would open it read-write.
            ok = false;
        } else {
            lo[n] = a;
            hi[n] = e;
            n++;
        }
        a = e;
    }
    if (ok) {
        // Second pass: when one run can't be protected, the runs done before it are opened again,
        // so the granule is either frozen as a whole or not at all.
        for (int i = 0; i < n; i++)
            if (!plat_mem_protect((void*)lo[i], hi[i] - lo[i], PLAT_PROT_READ)) {
                while (i-- > 0) plat_mem_protect((void*)lo[i], hi[i] - lo[i], PLAT_PROT_RW);
                ok = false;
                break;
            }
    }
    if (ok) {
        T.frozen[g] = 1;
        __atomic_add_fetch(&T.nfrozen, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&T.freezes, 1, __ATOMIC_RELAXED);
        result = 1;
    }
    plat_mutex_unlock(&T.lock);
    return result;
}

// Also keeps the touched granules from being frozen for the next 5 seconds, even those that were
// not frozen.
void mem_thaw(uint64_t addr, uint64_t size) {
    plat_mutex_lock(&T.lock);
    thaw_range(addr, size, THAW_CALL);
    plat_mutex_unlock(&T.lock);
}

int mem_frozen(uint64_t addr) {
    // Read without the lock, so the answer can be out of date as soon as it is returned; it serves
    // as a hint.
    return addr < MEM_GUEST_END && __atomic_load_n(&T.frozen[addr / MEM_GRANULE], __ATOMIC_RELAXED);
}

void mem_freeze_stats(uint64_t* frozen, uint64_t* freezes, uint64_t* fault_thaws, uint64_t* other_thaws) {
    if (frozen) *frozen = (uint64_t)__atomic_load_n(&T.nfrozen, __ATOMIC_RELAXED);
    // The three event counts restart at 0 with each call, even when the caller passes null for
    // them. The number of frozen granules is a current value and is not reset.
    int64_t f = __atomic_exchange_n(&T.freezes, 0, __ATOMIC_RELAXED);
    int64_t ft = __atomic_exchange_n(&T.fault_thaws, 0, __ATOMIC_RELAXED);
    int64_t ot = __atomic_exchange_n(&T.call_thaws, 0, __ATOMIC_RELAXED) +
                 __atomic_exchange_n(&T.change_thaws, 0, __ATOMIC_RELAXED);
    if (freezes) *freezes = (uint64_t)f;
    if (fault_thaws) *fault_thaws = (uint64_t)ft;
    if (other_thaws) *other_thaws = (uint64_t)ot;
}

// Returns 1 when the faulting write can be retried and 0 when the fault has another cause.
int mem_write_fault(uint64_t addr) {
    if (!S.block || addr >= MEM_GUEST_END || !(in_block(addr, 1) || in_alias(addr, 1))) return 0;
    plat_mutex_lock(&T.lock);
    bool was = thaw_granule(addr / MEM_GRANULE, THAW_FAULT);
    plat_mutex_unlock(&T.lock);
    if (was) return 1;
    // Two threads can fault on one granule, and the second finds it already thawed. If its page is
    // writable by now the write is simply retried; otherwise the fault was not caused by a freeze.
    uint64_t e;
    return plat_mem_state((const void*)down(addr, PAGE), down(addr, PAGE) + PAGE, &e) == PLAT_PROT_RW;
}

static uint64_t written(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, int reset) {
    if (!max || !size) return 0;
    // ~0 marks a range outside the tracked regions, as distinct from 0, which means no written
    // pages.
    if (!S.L.pool || !(in_block(addr, size) || in_alias(addr, size))) return ~0ull;
    return plat_mem_written((const void*)addr, size, pages, max, reset);
}

uint64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max) {
    return written(addr, size, pages, max, 1);
}

uint64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max) {
    return written(addr, size, pages, max, 0);
}

void mem_touch(uint64_t addr, uint64_t size) {
    if (!size || !heap_lazy()) return;
    // Works in 64 KiB steps: 16 bytes at heap offset 0x12345 touch [0x10000, 0x20000). An end that
    // wraps, in the sum or in the rounding, becomes the top of the address space and is then cut
    // to the heap.
    uint64_t lo = down(addr, K64), hi = addr + size < addr ? ~0ull : up(addr + size, K64);
    if (hi < lo) hi = ~0ull;
    uint64_t hb = S.L.heap.base, he = hb + __atomic_load_n(&S.heap_size, __ATOMIC_ACQUIRE);
    if (lo < hb) lo = hb;
    if (hi > he) hi = he;
    if (lo >= hi) return;
    plat_mutex_lock(&T.lock);
    for (uint64_t a = lo; a < hi;) {
        uint64_t e = hi;
        int st = plat_mem_state((const void*)a, hi, &e);
        if (e <= a) e = hi;
        if (st == PLAT_MEM_RESERVED) {
            // The thaw and the commit are done directly, as change_commit would take T.lock a
            // second time. The thaw comes first because the granule may have been frozen while
            // these pages were reserved.
            thaw_range(a, e - a, THAW_CHANGE);
            if (!plat_mem_commit((void*)a, e - a)) {
                plat_mutex_unlock(&T.lock);
                rt_fatal("memory: lazy heap commit %#llx+%#llx failed", (ull)a, (ull)(e - a));
            }
        }
        a = e;
    }
    plat_mutex_unlock(&T.lock);
}

int mem_guest_readable(uint64_t addr, uint64_t size) {
    // Size 0 is checked as one byte, so the range tests below have an address to look at.
    uint64_t n = size ? size : 1;
    if (addr + n < addr) return 0;
    int mod = -1;
    // Heap and module ranges are answered without asking the OS. A lazy heap page that has no
    // memory yet counts as readable here.
    if (S.L.pool && (in_heap(addr, n) || (mod = module_of(addr, n)) >= 0)) {
        // Answered from the layout, after the tables that take pages away: module data set to
        // no access, and moved stacks' sources.
        int ok = 1;
        if (mod >= 0) {
            const RtLoaded* m = ldr_module(mod);
            const uint8_t* t = __atomic_load_n(&S.perm[mod], __ATOMIC_ACQUIRE);
            uint64_t data = m->base + m->data_off;
            // Code and read-only pages have no table entries, so the scan starts at the data part
            // even when the range begins before it.
            if (t && addr + n > data) {
                uint64_t lo = addr > data ? addr : data;
                for (uint64_t p = (lo - data) / PAGE; p <= (addr + n - 1 - data) / PAGE && ok; p++)
                    if ((t[p] & ~MEM_ATTR_LOCKED) == MEM_PERM_NONE) ok = 0;
            }
        }
        // The count is looked at first, so that the common case of no moved stacks takes no lock.
        if (ok && __atomic_load_n(&S.nstacks, __ATOMIC_ACQUIRE)) {
            plat_mutex_lock_shared(&S.lock);
            for (int i = 0; i < S.nstacks && ok; i++)
                if (overlap(addr, n, S.stacks[i].src, S.stacks[i].size)) ok = 0;
            plat_mutex_unlock_shared(&S.lock);
        }
        if (__atomic_add_fetch(&reads_layout, 1, __ATOMIC_RELAXED) == 100000)
            rt_log("memory: 100000 guest reads checked by the layout, %llu by the OS",
                   (ull)__atomic_load_n(&reads_os, __ATOMIC_RELAXED));
        return ok;
    }
    int ok = plat_mem_readable((const void*)addr, size);
    int64_t c = __atomic_add_fetch(&reads_os, 1, __ATOMIC_RELAXED);
    // c & (c - 1) is zero for powers of two, so this logs at 1024, 2048, 4096 and so on, ever more
    // rarely.
    if (c >= 1024 && (c & (c - 1)) == 0)
        rt_log("memory: guest reads checked by the layout %llu, by the OS %llu",
               (ull)__atomic_load_n(&reads_layout, __ATOMIC_RELAXED), (ull)c);
    return ok;
}

namespace {
// The test seam's space (mem_guest_range_seam): its size is published last, 0 = none.
RtRange seam_space;
}  // namespace

int mem_guest_range(uint64_t addr, uint64_t size) {
    // Once mem_init has published the pool the real layout decides and the seam has no effect.
    // Before that, the seam's range stands in as the address space, and without one nothing is
    // guest memory.
    if (__atomic_load_n(&S.L.pool, __ATOMIC_ACQUIRE)) return mem_layout_holds(&S.L, addr, size) ? 1 : 0;
    RtGuestLayout L{};
    L.aslr.size = __atomic_load_n(&seam_space.size, __ATOMIC_ACQUIRE);
    if (!L.aslr.size) return 0;
    L.aslr.base = seam_space.base;
    return mem_layout_holds(&L, addr, size) ? 1 : 0;
}

void mem_guest_range_seam(const RtRange* space) {
    // The size goes to 0 before base changes and is set again afterwards, so a reader that sees a
    // non-zero size also finds a base written before it. A null or empty range leaves the seam
    // switched off.
    __atomic_store_n(&seam_space.size, 0, __ATOMIC_RELEASE);
    if (!space || !space->size) return;
    seam_space.base = space->base;
    __atomic_store_n(&seam_space.size, space->size, __ATOMIC_RELEASE);
}

uint64_t mem_generation() { return __atomic_load_n(&S.generation, __ATOMIC_ACQUIRE); }

uint64_t mem_hold() {
    // Heap, permission, stack and physical-memory changes need this lock exclusively, so the
    // generation stands still until mem_release. The holder must not call one of those functions
    // itself: it would wait for its own lock.
    plat_mutex_lock_shared(&S.lock);
    return mem_generation();
}

void mem_release() { plat_mutex_unlock_shared(&S.lock); }

// ---- self-test checks ----

void check_layout(int* fails) {
    int n = 0;
    const RtLayoutEntry* lay = game_host_layout(&n);
    check_layout_entries(lay, n, fails);
    for (int i = 0; i < n; i++) {
        uint64_t end;
        if (plat_mem_state((const void*)lay[i].base, lay[i].base + 1, &end) != PLAT_MEM_RESERVED) {
            printf("  FAIL: %s is not inside the reserved module window\n", lay[i].name ? lay[i].name : "?");
            ++*fails;
        }
    }
    const RtGuestLayout* L = mem_layout();
    printf("guest memory: aslr %#llx+%#llx stack %#llx heap %#llx alias %#llx+%#llx kernel %#llx host functions %#llx\n",
           (ull)L->aslr.base, (ull)L->aslr.size, (ull)L->stack.base, (ull)L->heap.base, (ull)L->alias.base,
           (ull)L->alias.size, (ull)L->kernel.base, (ull)L->hostfn.base);
    // The expected order is heap, alias region, modules, each ending before the next begins.
    if ((n && L->alias.base + L->alias.size > lay[0].base) || L->heap.base + L->heap.size > L->alias.base) {
        printf("  FAIL: guest regions overlap\n");
        ++*fails;
    }
}

void check_kernel_region(int* fails) {
    uint64_t a = (uint64_t)mem_kernel_alloc(512, 16);
    uint64_t b = (uint64_t)mem_kernel_alloc(8192, 4096);
    if (a == b || a < MEM_KERNEL_BASE || a + 512 > MEM_KERNEL_BASE + MEM_KERNEL_SIZE || b % 4096) {
        printf("  FAIL: kernel-region allocation\n");
        ++*fails;
    }
    mem_kernel_free((void*)a, 512);
    if ((uint64_t)mem_kernel_alloc(512, 16) != a) {
        printf("  FAIL: a freed kernel-region block is not reused\n");
        ++*fails;
    }
}

void check_memory(int* fails) {
    // Works on the real address space and expects it unused: no modules loaded, no heap and no
    // alias pages. It puts the heap back to 0 at the end.
    int before = *fails;
    auto fail = [&](const char* what) {
        printf("  FAIL: %s\n", what);
        ++*fails;
    };
    auto u64 = [](uint64_t a) -> volatile uint64_t& { return *(volatile uint64_t*)a; };
    const RtGuestLayout* L = mem_layout();
    const uint64_t A = L->alias.base, Sb = L->stack.base;
    RtMemoryInfo mi;

    uint64_t hb = 0;
    bool heap = mem_set_heap_size(4 * MiB, &hb) == MEM_OK && hb == L->heap.base;
    if (!heap) fail("SetHeapSize 4 MiB");
    else memset((void*)hb, 0xab, 4 * MiB);
    mem_query(L->heap.base + 4 * KiB, &mi);
    if (mi.base != L->heap.base || mi.size != 4 * MiB || mi.state != MEM_STATE_NORMAL || mi.permission != MEM_PERM_RW)
        fail("QueryMemory on the heap");
    if (mem_set_heap_size(3 * MiB, &hb) == MEM_OK) fail("SetHeapSize accepts a size that is not a 2 MiB multiple");

    bool small = mem_map_physical(A + MiB, 64 * KiB) == MEM_OK;
    if (!small) fail("MapPhysicalMemory");
    if (small) u64(A + 0x108000) = 0x1234;
    // Covers pages 0xfc to 0x11b, around the 16 pages mapped before, so the marker at 0x108000
    // survives only if mapped pages are left alone.
    bool wide = mem_map_physical(A + 0xfc000, 128 * KiB) == MEM_OK;
    if (!wide || !small || u64(A + 0x108000) != 0x1234) fail("MapPhysicalMemory over a mapped range lost its contents");
    mem_query(A + MiB, &mi);
    if (mi.base != A + 0xfc000 || mi.size != 128 * KiB || mi.state != MEM_STATE_NORMAL)
        fail("QueryMemory on mapped alias pages");
    uint64_t used = 0;
    mem_info(7, &used);
    // 0x420000 is the 4 MiB heap plus 128 KiB of alias pages; the 64 KiB mapped twice must be
    // counted once, and modules add nothing.
    if (used != 0x420000) {
        printf("  FAIL: GetInfo 7 (used memory) %#llx\n", (ull)used);
        ++*fails;
    }

    bool moved = false;
    if (wide) {
        u64(A + 0x100008) = 0x99;
        moved = mem_map(Sb + MiB, A + MiB, 16 * KiB) == MEM_OK;
    }
    if (!moved || u64(Sb + 0x100008) != 0x99) fail("MapMemory alias -> stack did not copy");
    // Written through the moved address, so finding it at the source after the unmap proves that
    // the contents were copied back.
    if (moved) u64(Sb + 0x100010) = 0x5678;
    mem_query(Sb + MiB, &mi);
    if (mi.base != Sb + MiB || mi.size != 16 * KiB || mi.state != MEM_STATE_STACK) fail("QueryMemory on a moved stack");
    mem_query(A + MiB, &mi);
    if (mi.base != A + MiB || mi.state != MEM_STATE_NORMAL || mi.permission != MEM_PERM_NONE)
        fail("QueryMemory on a moved stack's source");
    // The runtime logs every refused (Un)MapPhysicalMemory; these two are refused on purpose.
    printf("memory: the two refusals of MapPhysicalMemory logged next are expected\n");
    if (mem_unmap_physical(A + MiB, 16 * KiB) == MEM_OK) fail("UnmapPhysicalMemory under a moved stack");
    bool back = moved && mem_unmap(Sb + MiB, A + MiB, 16 * KiB) == MEM_OK;
    if (!back || u64(A + 0x100010) != 0x5678) fail("UnmapMemory did not copy the stack back");
    if (mem_unmap_physical(A + 0xfc000, 128 * KiB) != MEM_OK) fail("UnmapPhysicalMemory");
    mem_query(A + MiB, &mi);
    if (mi.state != MEM_STATE_FREE || mi.base != A || mi.size != L->alias.size) fail("QueryMemory on the free alias region");

    bool zero = mem_map_physical(A + MiB, 4 * KiB) == MEM_OK;
    // This page held the markers before, so zeros show that unmapping really gave the memory back.
    for (uint64_t o = 0; zero && o < 4 * KiB; o += 8) zero = u64(A + MiB + o) == 0;
    if (mem_unmap_physical(A + MiB, 4 * KiB) != MEM_OK) zero = false;
    if (!zero) fail("remapped physical memory is not zeroed");
    // The pool rounded down to a MiB plus one more MiB is above the pool whatever else is in use.
    // This is the second of the refusals announced above.
    if (mem_map_physical(A, down(L->pool, MiB) + MiB) != MEM_ERR_LIMIT)
        fail("MapPhysicalMemory beyond the pool is not LimitReached");
    mem_query(MEM_HOSTFN_BASE + 0x40, &mi);
    if (mi.state != MEM_STATE_INACCESSIBLE || mi.base != MEM_HOSTFN_BASE) fail("QueryMemory on the host-function window");
    mem_query(A + L->alias.size + 4 * KiB, &mi);
    if (mi.state != MEM_STATE_CODE || mi.base != A + L->alias.size) fail("QueryMemory on host memory");
    if (mem_set_heap_size(0, &hb) != MEM_OK) fail("SetHeapSize 0");
    printf("memory: heap, physical memory, stack move, QueryMemory, GetInfo: %s\n", *fails == before ? "ok" : "FAIL");
}
