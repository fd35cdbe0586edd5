// Guest dispatch: the flat table of translated functions, the host-function hash, the module list
// and the map from host code back to translated functions. rt_dispatch itself is the assembly
// stub in dispatch_stub.S; it reads the record below and falls back to rt_dispatch_slow.
#include "core/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/game_host.h"
#include "core/kernel.h"
#include "base/link.h"
#include "base/log.h"
#include "platform/platform.h"

// Read by the assembly fast path: keep the offsets in step with dispatch_stub.S.
struct alignas(64) DispRec {
    const uint32_t* table;  // entry i: host address of the function at lo + 4 i, minus anchor
    // Added to a nonzero table entry to give the host address, which lets an entry be 32 bits wide
    // instead of 64.
    uint64_t anchor;
    uint64_t lo;
    uint64_t count;         // entries; 0 until the table is built, so every lookup misses
    // The host-function slots: host_lo + (i << host_shift), i < host_n, continue in host_fn;
    // host_n is 0 until the table is built.
    uint64_t host_lo;
    uint64_t host_n;
    GuestFn host_fn;
    uint64_t host_shift;
};
static_assert(offsetof(DispRec, table) == 0);
static_assert(offsetof(DispRec, anchor) == 8);
static_assert(offsetof(DispRec, lo) == 16);
static_assert(offsetof(DispRec, count) == 24);
static_assert(offsetof(DispRec, host_lo) == 32);
static_assert(offsetof(DispRec, host_n) == 40);
static_assert(offsetof(DispRec, host_fn) == 48);
static_assert(offsetof(DispRec, host_shift) == 56);

extern "C" {
RT_HIDDEN DispRec rt_disp_rec;
RT_HIDDEN GuestFn rt_dispatch_slow(Cpu* cpu);
}

namespace {

// Must stay a power of two, because probing wraps with HASH_SIZE - 1, and must match the 13 bits
// that hash_of keeps. It is twice RT_DISPATCH_MAX_HOST, so a probe always meets an empty entry and
// ends.
constexpr int HASH_SIZE = 8192;
constexpr uint64_t TABLE_ROUND = 0x10000;

struct HashEntry {
    uint64_t addr;  // 0 = empty
    GuestFn fn;
};

// {host start, guest address} of every translated function, sorted by host start.
struct LiftedPair {
    uint64_t host;
    uint64_t guest;
};

struct Dispatch {
    HashEntry hash[HASH_SIZE];
    int hash_used;
    RtModule mods[KEZ_MAX_MODULES];  // sorted by base
    int nmods;
    uint64_t functions;
    uint64_t table_bytes;
    LiftedPair* lifted;
    uint64_t nlifted;
    uint64_t slots_lo, slots_n;  // rt_dispatch_host_slots, entered at init
    unsigned slots_shift;
    GuestFn slots_fn;
    // Set on entry, so late registrations are refused while the tables are still being built;
    // ready follows only when everything is in place.
    int inited;        // rt_dispatch_init entered
    int ready;         // table built; the hash is read only from then on
};

Dispatch D;

inline uint32_t hash_of(uint64_t addr) {
    // Guest addresses are multiples of 4, so the two low bits carry nothing and are dropped. The
    // shift by 51 leaves the top 13 bits of the product, an index from 0 to 8191.
    return (uint32_t)(((addr >> 2) * 0x9e3779b97f4a7c15ull) >> 51);
}

GuestFn hash_find(uint64_t addr) {
    // 0 marks an empty entry, so looking it up would match the first free one.
    if (addr == 0) return nullptr;
    for (uint32_t i = hash_of(addr);; i = (i + 1) & (HASH_SIZE - 1)) {
        const HashEntry& e = D.hash[i];
        if (e.addr == addr) return e.fn;
        if (e.addr == 0) return nullptr;
    }
}

inline GuestFn table_find(uint64_t pc) {
    const DispRec& r = rt_disp_rec;
    uint64_t off = pc - r.lo;
    // With lo = 0x1000, pc = 0x1008 gives index 2, while pc = 0x1006 moves its low offset bits to
    // the top and lands far past count. A pc below lo wraps to a huge offset, so the one
    // comparison below rejects all three cases: too low, too high and misaligned.
    uint64_t idx = (off >> 2) | (off << 62);  // misaligned offsets rotate far above count
    if (idx >= r.count) return nullptr;
    uint32_t e = r.table[idx];
    // A zero entry is a guest address inside the span at which no function starts.
    return e ? (GuestFn)(r.anchor + e) : nullptr;
}

const RtModule* module_of(uint64_t addr) {
    for (int i = 0; i < D.nmods; i++) {
        const RtModule& m = D.mods[i];
        if (addr >= m.base && addr - m.base < m.size) return &m;
    }
    return nullptr;
}

}  // namespace

void rt_register_host(uint64_t guest, GuestFn fn) {
    if (__atomic_load_n(&D.inited, __ATOMIC_ACQUIRE))
        rt_fatal("rt_register_host(%#llx) after rt_dispatch_init", (unsigned long long)guest);
    if (guest == 0 || (guest & 3) || !fn) rt_fatal("rt_register_host: bad entry %#llx", (unsigned long long)guest);
    // Linear probing from the hashed place: the walk stops at the first empty entry, and meeting
    // the same address on the way is a duplicate. Entries are never removed, so hash_find can stop
    // at the first gap too.
    uint32_t i = hash_of(guest);
    for (;; i = (i + 1) & (HASH_SIZE - 1)) {
        if (D.hash[i].addr == guest) rt_fatal("rt_register_host: %#llx registered twice", (unsigned long long)guest);
        if (D.hash[i].addr == 0) break;
    }
    if (D.hash_used >= RT_DISPATCH_MAX_HOST)
        rt_fatal("rt_register_host: more than %d host functions", RT_DISPATCH_MAX_HOST);
    D.hash[i].fn = fn;
    D.hash[i].addr = guest;
    D.hash_used++;
}

void rt_dispatch_host_slots(uint64_t lo, unsigned shift, uint64_t n, GuestFn fn) {
    if (__atomic_load_n(&D.inited, __ATOMIC_ACQUIRE)) rt_fatal("rt_dispatch_host_slots after rt_dispatch_init");
    // lo must be a multiple of the slot size, 1 << shift, which is at least 4 bytes, so every slot
    // address is aligned like a function address.
    if (shift < 2 || shift > 12 || !fn || (lo & ((1ull << shift) - 1))) rt_fatal("rt_dispatch_host_slots: bad range");
    // Only recorded here; rt_dispatch_init compares each slot with the hash, so the slots may be
    // declared before or after their rt_register_host calls. A second call replaces the first
    // range.
    D.slots_lo = lo;
    D.slots_shift = shift;
    D.slots_n = n;
    D.slots_fn = fn;
}

void rt_dispatch_init(const RtModule* modules, int count) {
    if (__atomic_exchange_n(&D.inited, 1, __ATOMIC_ACQ_REL)) rt_fatal("rt_dispatch_init called twice");
    if (count < 1 || count > KEZ_MAX_MODULES || !modules) rt_fatal("rt_dispatch_init: %d modules", count);

    // Module list in base order; neighbours must not overlap.
    for (int i = 0; i < count; i++) {
        // Insertion sort: modules with a higher base move up one place until the new one fits. The
        // caller's array keeps its order, and the loops over it below do not depend on base order.
        int j = D.nmods++;
        while (j > 0 && D.mods[j - 1].base > modules[i].base) {
            D.mods[j] = D.mods[j - 1];
            j--;
        }
        D.mods[j] = modules[i];
    }
    for (int i = 1; i < D.nmods; i++) {
        const RtModule& a = D.mods[i - 1];
        if (a.base + a.size > D.mods[i].base) rt_fatal("dispatch: modules %s and %s overlap", a.name, D.mods[i].name);
    }

    // Check every function table; note the guest span and the host range.
    uint64_t lo = ~0ull, hi = 0, host_lo = ~0ull, host_hi = 0, total = 0;
    for (int k = 0; k < count; k++) {
        const RtModule& m = modules[k];
        for (uint64_t i = 0; i < m.count; i++) {
            uint64_t a = m.addrs[i];
            // Comparing a - m.base with the size, after a < m.base is ruled out, avoids computing
            // an end address that could wrap.
            if ((a & 3) || a < m.base || a - m.base >= m.size)
                rt_fatal("dispatch: %s_fn_addrs[%llu] = %#llx is misaligned or outside the module", m.name,
                         (unsigned long long)i, (unsigned long long)a);
            // Strict order rules out duplicates and lets the first and last entries below stand
            // for the module's lowest and highest function address.
            if (i > 0 && a <= m.addrs[i - 1])
                rt_fatal("dispatch: %s_fn_addrs is not strictly ascending at [%llu] = %#llx", m.name,
                         (unsigned long long)i, (unsigned long long)a);
            if (!m.fns[i]) rt_fatal("dispatch: %s_fn_ptrs[%llu] is NULL", m.name, (unsigned long long)i);
            uint64_t h = (uint64_t)(uintptr_t)m.fns[i];
            host_lo = std::min(host_lo, h);
            host_hi = std::max(host_hi, h);
        }
        if (m.count) {
            lo = std::min(lo, m.addrs[0]);
            hi = std::max(hi, m.addrs[m.count - 1] + 4);
            total += m.count;
        }
    }
    if (total == 0) rt_fatal("dispatch: no functions in any module");
    uint64_t span = hi - lo;
    if (span > RT_DISPATCH_MAX_SPAN)
        rt_fatal("dispatch: modules span %#llx guest bytes, over the %#llx the flat table allows",
                 (unsigned long long)span, (unsigned long long)RT_DISPATCH_MAX_SPAN);
    // Rounded down and one step lower, so no real function's entry is 0.
    uint64_t anchor = (host_lo & ~15ull) - 16;
    // Every table entry is a host address minus anchor cut to 32 bits, so the highest function
    // must lie within that reach or its entry would lose its upper bits.
    if (host_hi - anchor > 0xffffffffull)
        rt_fatal("dispatch: lifted code spans %#llx host bytes; slots hold 32-bit offsets (4 GiB)",
                 (unsigned long long)(host_hi - anchor));

    for (int i = 0; i < HASH_SIZE; i++) {
        uint64_t a = D.hash[i].addr;
        // This needs the sorted module list built above. Lookups try the flat table before the
        // hash, so host functions are kept out of the modules' address ranges altogether.
        const RtModule* m = a ? module_of(a) : nullptr;
        if (m) rt_fatal("dispatch: host function at %#llx lies inside module %s", (unsigned long long)a, m->name);
    }

    // The table: committed zeroed, filled, then read-only.
    uint64_t entries = span / 4;
    // Rounds up to whole 64 KiB blocks: a span of 0x12344 bytes has 0x48d1 entries, needs 0x12344
    // bytes and gets 0x20000.
    uint64_t bytes = (entries * 4 + TABLE_ROUND - 1) & ~(TABLE_ROUND - 1);
    uint32_t* table = (uint32_t*)plat_mem_alloc(bytes);
    if (!table) rt_fatal("dispatch: cannot allocate a %llu-byte table", (unsigned long long)bytes);
    uint64_t functions = 0;
    for (int k = 0; k < count; k++) {
        const RtModule& m = modules[k];
        for (uint64_t i = 0; i < m.count; i++) {
            table[(m.addrs[i] - lo) / 4] = (uint32_t)((uint64_t)(uintptr_t)m.fns[i] - anchor);
            functions++;
        }
    }
    // From here on a stray write to the table faults instead of redirecting a guest branch.
    if (!plat_mem_protect(table, bytes, PLAT_PROT_READ)) rt_fatal("dispatch: sealing the table failed");

    // Host code back to guest functions, for the crash report: built here, never in a handler.
    D.lifted = (LiftedPair*)malloc(sizeof(LiftedPair) * (size_t)total);
    // Failure is not fatal: nlifted stays 0 and rt_lifted_function then answers 0 for every
    // address.
    if (D.lifted) {
        uint64_t n = 0;
        for (int k = 0; k < count; k++)
            for (uint64_t i = 0; i < modules[k].count; i++)
                D.lifted[n++] = {(uint64_t)(uintptr_t)modules[k].fns[i], modules[k].addrs[i]};
        // Several guest addresses may share one host function; ordering ties by guest address
        // makes the answer the same on each run, namely the highest of them.
        std::sort(D.lifted, D.lifted + n, [](const LiftedPair& a, const LiftedPair& b) {
            return a.host < b.host || (a.host == b.host && a.guest < b.guest);
        });
        D.nlifted = n;
    } else {
        rt_log("dispatch: no memory for the lifted-function map; crash reports name no guest functions");
    }

    // The slots' shortcut answers only what the hash answers.
    for (uint64_t i = 0; i < D.slots_n; i++)
        if (hash_find(D.slots_lo + (i << D.slots_shift)) != D.slots_fn)
            rt_fatal("dispatch: host slot %#llx is not registered for its function",
                     (unsigned long long)(D.slots_lo + (i << D.slots_shift)));

    D.functions = functions;
    D.table_bytes = bytes;
    // The plain fields go first and the two counts after them with release stores, because a
    // nonzero count is what opens the table or the slots to a reader. Moving a count up could
    // expose a null table or function. ready comes last, as it opens the hash and the lifted map.
    rt_disp_rec.table = table;
    rt_disp_rec.anchor = anchor;
    rt_disp_rec.lo = lo;
    rt_disp_rec.host_lo = D.slots_lo;
    rt_disp_rec.host_fn = D.slots_fn;
    rt_disp_rec.host_shift = D.slots_shift;
    __atomic_store_n(&rt_disp_rec.host_n, D.slots_n, __ATOMIC_RELEASE);
    __atomic_store_n(&rt_disp_rec.count, entries, __ATOMIC_RELEASE);
    __atomic_store_n(&D.ready, 1, __ATOMIC_RELEASE);
}

int rt_dispatch_ready() { return __atomic_load_n(&D.ready, __ATOMIC_ACQUIRE); }

GuestFn rt_dispatch_lookup(uint64_t guest) {
    // The table needs no ready check, since its count is 0 until it is published; the hash does,
    // as it may still be changing before then.
    if (GuestFn f = table_find(guest)) return f;
    if (!__atomic_load_n(&D.ready, __ATOMIC_ACQUIRE)) return nullptr;
    return hash_find(guest);
}

RtDispatchStats rt_dispatch_stats() {
    RtDispatchStats s{};
    s.lo = rt_disp_rec.lo;
    s.slots = rt_disp_rec.count;
    s.hi = s.lo + 4 * s.slots;
    s.table_bytes = D.table_bytes;
    s.functions = D.functions;
    s.host_fns = (uint64_t)D.hash_used;
    return s;
}

const char* rt_guest_name(uint64_t addr, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    // Before rt_dispatch_init the module list is empty, so the bare address is printed.
    const RtModule* m = module_of(addr);
    if (m)
        snprintf(buf, size, "%#llx (%s+%#llx)", (unsigned long long)addr, m->name,
                 (unsigned long long)(addr - m->base));
    else
        snprintf(buf, size, "%#llx", (unsigned long long)addr);
    return buf;
}

uint64_t rt_lifted_function(uint64_t host) {
    uint64_t n = __atomic_load_n(&D.ready, __ATOMIC_ACQUIRE) ? D.nlifted : 0;
    // The n == 0 test must come first, as lifted may be null. An address above the last start is
    // refused because the length of that last function is not known.
    if (n == 0 || host < D.lifted[0].host || host > D.lifted[n - 1].host) return 0;
    // Last entry whose start is at or below host.
    const LiftedPair* p = std::upper_bound(D.lifted, D.lifted + n, host,
                                           [](uint64_t h, const LiftedPair& e) { return h < e.host; });
    // With starts 0x100, 0x180 and 0x240, host 0x1a0 finds 0x240 as the first start above it, and
    // the entry before is 0x180. The range check above guarantees that there is an entry before.
    return p[-1].guest;
}

// The slow path of rt_dispatch: the preemption checkpoint, then the full lookup. Returns the
// function the stub continues in; never returns when there is none.
GuestFn rt_dispatch_slow(Cpu* cpu) {
    // A record without a kernel thread has no preemption request to serve. The flag is read again
    // after each checkpoint, so a request raised meanwhile is served before the branch goes on.
    if (RtThread* t = cpu->thread)
        while (__atomic_load_n(&t->preempt, __ATOMIC_RELAXED)) kern_checkpoint();
    uint64_t pc = cpu->pc;
    if (GuestFn f = table_find(pc)) return f;
    // Tested before the hash so that a branch made too early is reported as such and not as an
    // unknown address.
    if (!__atomic_load_n(&D.ready, __ATOMIC_ACQUIRE))
        rt_fatal("rt_dispatch to %#llx before rt_dispatch_init", (unsigned long long)pc);
    if (GuestFn f = hash_find(pc)) return f;
    const char* why = (pc & 3) ? "misaligned address"
                      : module_of(pc) ? "not a function start"
                                      : "outside every module, no host function registered";
    // Two buffers, because both names are used in the same message.
    char at[160], lr[160];
    rt_fatal("rt_dispatch: no function at guest pc %s: %s (lr %s)", rt_guest_name(pc, at, sizeof at), why,
             rt_guest_name(cpu->x[30], lr, sizeof lr));
}

// ---- self-test checks 4 and 6 ----

void check_modules(int* fails) {
    RtModule mods[KEZ_MAX_MODULES];
    int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    int nl = 0;
    const RtLayoutEntry* layout = game_host_layout(&nl);
    uint64_t total = 0;
    for (int k = 0; k < n; k++) {
        const RtModule& m = mods[k];
        int bad = 0;
        const RtLayoutEntry* le = nullptr;
        for (int j = 0; j < nl; j++)
            if (layout[j].name && m.name && strcmp(layout[j].name, m.name) == 0) le = &layout[j];
        // A module that the layout does not list fails in the same way as one with a different
        // base or size.
        if (!le || le->base != m.base || le->size != m.size) {
            printf("  FAIL: %s: linked base/size differ from the layout\n", m.name);
            ++*fails;
            bad = 1;
        }
        uint64_t wrong = 0, strays = 0;
        for (uint64_t i = 0; i < m.count; i++) {
            uint64_t a = m.addrs[i];
            if (rt_dispatch_lookup(a) != m.fns[i]) {
                if (wrong < 5)
                    printf("  FAIL: %s_fn_addrs[%llu] %#llx does not dispatch to its function\n", m.name,
                           (unsigned long long)i, (unsigned long long)a);
                wrong++;
            }
            int hit = 0;
            // The next instruction address must not dispatch, unless the module's next function
            // starts right there. The half-word address a + 2 is tried only when this probe found
            // nothing, so each function adds at most one stray.
            if (!(i + 1 < m.count && m.addrs[i + 1] == a + 4)) hit = rt_dispatch_lookup(a + 4) != nullptr;
            strays += hit;
            if (!hit) strays += rt_dispatch_lookup(a + 2) != nullptr;
        }
        strays += rt_dispatch_lookup(m.base - 4) != nullptr;
        // The failure count rises once for each kind of fault in a module, however many functions
        // are affected; only the first five wrong ones are printed.
        if (wrong) {
            ++*fails;
            bad = 1;
        }
        if (strays) {
            printf("  FAIL: %s: %llu addresses that are not function starts dispatch to a function\n", m.name,
                   (unsigned long long)strays);
            ++*fails;
            bad = 1;
        }
        total += m.count;
        printf("  %-8s %8llu functions, first %#llx, last %#llx: %s\n", m.name, (unsigned long long)m.count,
               (unsigned long long)(m.count ? m.addrs[0] : 0), (unsigned long long)(m.count ? m.addrs[m.count - 1] : 0),
               bad ? "FAIL" : "ok");
    }
    printf("  total    %8llu functions\n", (unsigned long long)total);
    if (rt_dispatch_stats().functions == 0) {
        printf("  FAIL: no functions linked\n");
        ++*fails;
    }
}

void bench_lookups(int*) {
    RtModule mods[KEZ_MAX_MODULES];
    int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    uint64_t looked = 0;
    uintptr_t sink = 0;
    uint64_t t0 = plat_now_ns();
    for (int k = 0; k < n; k++)
        for (uint64_t i = 0; i < mods[k].count; i++) {
            sink += (uintptr_t)rt_dispatch_lookup(mods[k].addrs[i]);
            looked++;
        }
    uint64_t ns = plat_now_ns() - t0;
    // Hands the sum to an empty asm statement, so the compiler must treat the lookups' results as
    // used and cannot drop the timed loop.
    __asm__ volatile("" : : "r"(sink));
    // Skipped when nothing was looked up, which would divide by zero.
    if (looked) printf("lookup: %.1f ns per function start (address order)\n", (double)ns / (double)looked);
}
