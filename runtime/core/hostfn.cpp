// Host-function slots in the guest window at 0x7020000000, the override tables (by mangled and by
// qualified name) and the observer table, and the calls from host code into guest code.
#include "core/hostfn.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dispatch.h"
#include "core/game_host.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"

// The tables always exist: a null-named row, skipped like any other, anchors each section.
RT_OVERRIDE(nullptr, nullptr);
RT_OBSERVER(nullptr, nullptr);
RT_OVERRIDE_NAMED(nullptr, nullptr);

RT_ROWS(kez_override, RtHostEntry);
RT_ROWS(kez_observer, RtHostEntry);
RT_ROWS(kez_override_named, RtHostEntry);

namespace {

struct Slot {
    const char* name;
    GuestFn fn;
    uint64_t original;  // the guest's own definition of an observed symbol, or 0
    uint64_t calls;     // counted while host tracing is on
    int blocking;       // nn::fs: runs with the virtual core given up
};

// Name index for idempotent registration: open addressing over slot numbers + 1.
constexpr int NAME_HASH = 8192;

// One counter per host thread on a line of its own; past that, one shared atomic counter.
constexpr int COUNTERS = 4096;
struct alignas(64) Counter {
    uint64_t n;
};

struct HostFns {
    Slot slots[HOSTFN_MAX];
    uint16_t by_name[NAME_HASH];
    int count;     // slots in use; published with release after the slot is complete
    int sealed;
    int limit;     // HOSTFN_MAX before sealing, the late limit after
    PlatMutex lock;
    Counter counters[COUNTERS];
    int counters_used;
    Counter shared;
};

HostFns H;
thread_local Counter* t_counter;

// The tables, sorted by name (first row first among equals) on first use.
constexpr int TABLES = 3;
struct Table {
    const RtHostEntry** rows;  // named rows in table order
    int* sorted;               // their indices, by name
    int n;
};
Table g_tables[TABLES];
PlatOnce g_tables_once;

void tables_build(void*) {
    const RtHostEntry* begin[TABLES] = {__start_kez_override, __start_kez_observer, __start_kez_override_named};
    const RtHostEntry* end[TABLES] = {__stop_kez_override, __stop_kez_observer, __stop_kez_override_named};
    static const char* const what[TABLES] = {"override", "observer", "by-name override"};
    for (int t = 0; t < TABLES; t++) {
        int n = 0;
        for (const RtHostEntry* e = begin[t]; e < end[t]; e++) n += e->name != nullptr;
        const RtHostEntry** v = (const RtHostEntry**)malloc(sizeof(void*) * (size_t)(n ? n : 1));
        int* by_name = (int*)malloc(sizeof(int) * (size_t)(n ? n : 1));
        if (!v || !by_name) rt_fatal("hostfn: no memory for the %s table", what[t]);
        n = 0;
        for (const RtHostEntry* e = begin[t]; e < end[t]; e++)
            if (e->name) v[n++] = e;
        for (int i = 0; i < n; i++) by_name[i] = i;
        // Stable: among rows of one name the first stays first.
        std::stable_sort(by_name, by_name + n, [v](int a, int b) { return strcmp(v[a]->name, v[b]->name) < 0; });
        g_tables[t] = {v, by_name, n};
    }
}

const Table& table(int which) {
    plat_once(&g_tables_once, tables_build, nullptr);
    return g_tables[which >= 0 && which < TABLES ? which : 0];
}

// The first position in t.sorted whose name is not below name.
const int* sorted_from(const Table& t, const char* name) {
    return std::lower_bound(t.sorted, t.sorted + t.n, name,
                            [&t](int i, const char* s) { return strcmp(t.rows[i]->name, s) < 0; });
}

GuestFn table_find(int which, const char* name) {
    if (!name) return nullptr;
    const Table& t = table(which);
    const int* p = sorted_from(t, name);
    return (p < t.sorted + t.n && strcmp(t.rows[*p]->name, name) == 0) ? t.rows[*p]->fn : nullptr;
}

// The qualified name that a mangled function symbol spells before its parameters, when its name
// is a plain chain of identifiers: _Z [N [rVK]* [RO]] ([L] <length><identifier>)+ [E] and then
// the parameters. False for anything else (data, templates, constructors, operators, special
// names, std:: abbreviations): no by-name row can serve those.
bool qualified_of(const char* m, char* out, size_t size) {
    if (m[0] != '_' || m[1] != 'Z') return false;
    const char* p = m + 2;
    const bool nested = *p == 'N';
    if (nested) {
        ++p;
        while (*p == 'r' || *p == 'V' || *p == 'K') ++p;
        if (*p == 'R' || *p == 'O') ++p;
    }
    size_t n = 0;
    for (int part = 0;; ++part) {
        if (*p == 'L') ++p;  // internal linkage
        if (*p < '1' || *p > '9') return false;
        size_t len = 0;
        while (*p >= '0' && *p <= '9' && len < size) len = len * 10 + (size_t)(*p++ - '0');
        const size_t sep = part ? 2 : 0;
        if (len >= size || strnlen(p, len) < len || n + sep + len >= size) return false;
        memcpy(out + n, "::", sep);
        memcpy(out + n + sep, p, len);
        n += sep + len;
        p += len;
        if (!nested) break;
        if (*p == 'E') {
            ++p;
            break;
        }
    }
    out[n] = 0;
    return *p != '\0' && *p != 'I' && *p != '.';
}

uint32_t name_hash(const char* s) {
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    return h & (NAME_HASH - 1);
}

inline uint64_t slot_addr(int i) { return HOSTFN_BASE + HOSTFN_SLOT * (uint64_t)i; }

const char* describe(uint64_t addr, char* buf, size_t size) { return ldr_describe(addr, buf, size); }

// What the return sentinel runs: guest code returned past the host call that started it.
void return_reached(Cpu* cpu) {
    rt_fatal("guest code jumped to the host return address %#llx (x0 %#llx)", (unsigned long long)cpu->pc,
             (unsigned long long)cpu->x[0]);
}

uint64_t add_slot(const char* name, GuestFn fn, uint64_t original) {
    if (!name || !fn) rt_fatal("hostfn_register: empty entry");
    plat_mutex_lock(&H.lock);
    if (!H.limit) H.limit = HOSTFN_MAX;
    uint32_t h = name_hash(name);
    for (;; h = (h + 1) & (NAME_HASH - 1)) {
        int k = H.by_name[h];
        if (k == 0) break;
        const Slot& s = H.slots[k - 1];
        if (s.fn == fn && s.original == original && strcmp(s.name, name) == 0) {
            plat_mutex_unlock(&H.lock);
            return slot_addr(k - 1);
        }
    }
    int n = H.count;
    if (n >= H.limit) rt_fatal("hostfn_register(%s): more than %d host functions", name, H.limit);
    char* copy = strdup(name);
    if (!copy) rt_fatal("hostfn_register(%s): out of memory", name);
    Slot& s = H.slots[n];
    s.name = copy;
    s.fn = fn;
    s.original = original;
    s.calls = 0;
    s.blocking = strncmp(name, "_ZN2nn2fs", 9) == 0;
    H.by_name[h] = (uint16_t)(n + 1);
    // Sealed: the address is in the dispatch hash already.
    if (!H.sealed) rt_register_host(slot_addr(n), hostfn_entry);
    __atomic_store_n(&H.count, n + 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&H.lock);
    return slot_addr(n);
}

[[gnu::noinline]] Counter* own_counter() {
    int i = __atomic_fetch_add(&H.counters_used, 1, __ATOMIC_RELAXED);
    Counter* c = i < COUNTERS ? &H.counters[i] : &H.shared;
    t_counter = c;
    return c;
}

inline void count_call() {
    Counter* c = t_counter;
    if (!c) [[unlikely]]
        c = own_counter();
    if (c == &H.shared)
        __atomic_fetch_add(&c->n, 1, __ATOMIC_RELAXED);
    else
        __atomic_store_n(&c->n, c->n + 1, __ATOMIC_RELAXED);
}

// Keeps the thread's host depth while host tracking is on, so the kernel does not interrupt
// host code and learns when a pending preemption can be honoured.
inline void run_tracked(Cpu* cpu, GuestFn fn) {
    RtThread* t = cpu->thread;
    if (!kern_host_track || !t) {
        fn(cpu);
        return;
    }
    t->host_depth++;
    fn(cpu);
    // A guest fiber switched by fn may come back on another thread: its record is the one now.
    t = cpu->thread;
    if (--t->host_depth == 0 && __atomic_load_n(&t->preempt, __ATOMIC_RELAXED)) kern_host_left(t);
}

uint64_t run_guest(Cpu* cpu, uint64_t target) {
    uint64_t lr = cpu->x[30], pc = cpu->pc;
    cpu->x[30] = HOSTFN_RETURN;
    cpu->pc = target;
    rt_dispatch(cpu);
    cpu->x[30] = lr;
    cpu->pc = pc;
    return cpu->x[0];
}

}  // namespace

GuestFn hostfn_override(const char* name) { return table_find(HOSTFN_OVERRIDES, name); }
GuestFn hostfn_observer(const char* name) { return table_find(HOSTFN_OBSERVERS, name); }

int hostfn_table_size(int which) { return table(which).n; }

const char* hostfn_table_name(int which, int i) {
    const Table& t = table(which);
    return i >= 0 && i < t.n ? t.rows[i]->name : nullptr;
}

GuestFn hostfn_table_fn(int which, int i) {
    const Table& t = table(which);
    return i >= 0 && i < t.n ? t.rows[i]->fn : nullptr;
}

GuestFn hostfn_override_by_name(const char* mangled, int* row) {
    if (row) *row = -1;
    const Table& t = table(HOSTFN_BY_NAME);
    char q[1024];
    if (!mangled || !t.n || !qualified_of(mangled, q, sizeof q)) return nullptr;
    const size_t qn = strlen(q);
    // The keys that are q or start with "q(" follow each other in name order.
    const int* first = sorted_from(t, q);
    const int* last = first;
    bool any = false;
    for (; last < t.sorted + t.n && strncmp(t.rows[*last]->name, q, qn) == 0; ++last) {
        const char c = t.rows[*last]->name[qn];
        any |= c == '\0' || c == '(';
    }
    if (!any) return nullptr;

    int status = -1;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    int best = -1;
    size_t best_len = 0;
    if (status == 0 && d && strncmp(d, q, qn) == 0 && d[qn] == '(') {
        for (const int* p = first; p < last; ++p) {
            const char* k = t.rows[*p]->name;
            size_t len = 0;
            if (k[qn] == '\0') {
                len = qn;
            } else if (k[qn] == '(') {
                const size_t kn = strlen(k);
                if (strncmp(d, k, kn) == 0 && (d[kn] == ',' || d[kn] == ')')) len = kn;
            }
            if (len > best_len) {  // the longest key; among equal keys the first row
                best = *p;
                best_len = len;
            }
        }
    }
    free(d);
    if (best < 0) return nullptr;
    if (row) *row = best;
    return t.rows[best]->fn;
}

uint64_t hostfn_register(const char* name, GuestFn fn) { return add_slot(name, fn, 0); }

uint64_t hostfn_register_observer(const char* name, GuestFn fn, uint64_t original) {
    return add_slot(name, fn, original);
}

const char* hostfn_name(uint64_t addr) {
    if (addr == HOSTFN_RETURN) return "<return to host>";
    uint64_t i = (addr - HOSTFN_BASE) / HOSTFN_SLOT;
    if (addr < HOSTFN_BASE || (addr & (HOSTFN_SLOT - 1)) || i >= (uint64_t)__atomic_load_n(&H.count, __ATOMIC_ACQUIRE))
        return nullptr;
    return H.slots[i].name;
}

void hostfn_seal() {
    if (__atomic_load_n(&H.sealed, __ATOMIC_ACQUIRE)) return;
    RtModule mods[KEZ_MAX_MODULES];
    int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    hostfn_seal_modules(mods, n);
}

void hostfn_seal_modules(const RtModule* modules, int count) {
    plat_mutex_lock(&H.lock);
    if (H.sealed) {
        plat_mutex_unlock(&H.lock);
        return;
    }
    rt_register_host(HOSTFN_RETURN, return_reached);
    // Capped so that the slots and the sentinel always fit the dispatch hash.
    int limit = std::min(H.count + HOSTFN_LATE, HOSTFN_MAX);
    for (int i = H.count; i < limit; i++) rt_register_host(slot_addr(i), hostfn_entry);
    rt_dispatch_host_slots(HOSTFN_BASE, 4, (uint64_t)limit, hostfn_entry);
    H.limit = limit;
    __atomic_store_n(&H.sealed, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&H.lock);
    rt_dispatch_init(modules, count);
}

int hostfn_sealed() { return __atomic_load_n(&H.sealed, __ATOMIC_ACQUIRE); }
int hostfn_count() { return __atomic_load_n(&H.count, __ATOMIC_ACQUIRE); }
int hostfn_limit() { return H.limit ? H.limit : HOSTFN_MAX; }

uint64_t hostfn_calls() {
    uint64_t total = __atomic_load_n(&H.shared.n, __ATOMIC_RELAXED);
    int used = std::min(__atomic_load_n(&H.counters_used, __ATOMIC_RELAXED), COUNTERS);
    for (int i = 0; i < used; i++) total += __atomic_load_n(&H.counters[i].n, __ATOMIC_RELAXED);
    return total;
}

namespace {

// Out of line, so that a call's own path keeps no frame for their texts.
[[noreturn, gnu::noinline, gnu::cold]] void no_host_function(const Cpu* cpu) {
    char lr[256];
    rt_fatal("host function call at %#llx: no host function registered there (lr %s)", (unsigned long long)cpu->pc,
             describe(cpu->x[30], lr, sizeof lr));
}

[[gnu::noinline]] void trace_host_call(Slot& s, const Cpu* cpu) {
    if (__atomic_add_fetch(&s.calls, 1, __ATOMIC_RELAXED) == 1) {
        char from[256];
        rt_log("host call %s from %s", s.name, describe(cpu->x[30] - 4, from, sizeof from));
    }
}

// A call traced, tracked or that may block (it gives the core up around it).
[[gnu::noinline]] void run_slot(Cpu* cpu, Slot& s) {
    if (rt_trace & RT_TRACE_HOST) trace_host_call(s, cpu);
    if (s.blocking) {
        int away = kern_core_away();
        run_tracked(cpu, s.fn);
        kern_core_back(&away);
    } else {
        run_tracked(cpu, s.fn);
    }
}

}  // namespace

// rt_dispatch reaches it for every slot at HOSTFN_BASE + (i << 4), i below the limit.
static_assert(HOSTFN_SLOT == 1u << 4);

void hostfn_entry(Cpu* cpu) {
    uint64_t pc = cpu->pc;
    uint64_t i = (pc - HOSTFN_BASE) / HOSTFN_SLOT;
    if ((pc & (HOSTFN_SLOT - 1)) || pc < HOSTFN_BASE || i >= (uint64_t)__atomic_load_n(&H.count, __ATOMIC_ACQUIRE))
        no_host_function(cpu);
    count_call();
    Slot& s = H.slots[i];
    // The plain case continues in the function in this call's place; the rest apart.
    if ((rt_trace & RT_TRACE_HOST) || s.blocking || (kern_host_track && cpu->thread)) [[unlikely]]
        return run_slot(cpu, s);
    return s.fn(cpu);
}

uint64_t rt_call_args(Cpu* cpu, uint64_t target, int n, const uint64_t* args, int given) {
    if (n < 0 || n > 8 || n != given) rt_fatal("rt_call: %d arguments", n);
    if (!hostfn_sealed()) hostfn_seal();
    for (int i = 0; i < n; i++) cpu->x[i] = args[i];
    rt_fpcr_sync(cpu);
    return run_guest(cpu, target);
}

uint64_t rt_original(Cpu* cpu) {
    uint64_t pc = cpu->pc;
    uint64_t i = (pc - HOSTFN_BASE) / HOSTFN_SLOT;
    if ((pc & (HOSTFN_SLOT - 1)) || pc < HOSTFN_BASE || i >= (uint64_t)hostfn_count() || !H.slots[i].original)
        rt_fatal("rt_original at %#llx: not inside an observer with a guest definition", (unsigned long long)pc);
    return run_guest(cpu, H.slots[i].original);
}

// ---- self-test checks 3 and 5 ----

namespace {
uint64_t g_probe_addr;
uint64_t g_probe_calls;

void selftest_probe(Cpu* cpu) {
    g_probe_calls++;
    ret_x(cpu, 42);
}
}  // namespace

void check_dispatch(int*) {
    g_probe_addr = hostfn_register("<selftest probe>", selftest_probe);
    uint64_t t0 = plat_now_ns();
    hostfn_seal();
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    RtModule mods[KEZ_MAX_MODULES];
    int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    RtDispatchStats st = rt_dispatch_stats();
    printf("dispatch: %d modules linked, table covers %#llx-%#llx: %llu slots, %.1f MiB reserved, built in %.0f ms\n", n,
           (unsigned long long)st.lo, (unsigned long long)st.hi, (unsigned long long)st.slots,
           (double)st.table_bytes / (1024.0 * 1024.0), ms);
}

void check_rt_call(int* fails) {
    alignas(64) static Cpu cpu;
    memset(&cpu, 0, sizeof cpu);
    uint64_t before = g_probe_calls;
    uint64_t r = g_probe_addr ? rt_call(&cpu, g_probe_addr, 1, 7) : 0;
    if (r != 42 || !g_probe_addr || !rt_dispatch_lookup(g_probe_addr) || g_probe_calls != before + 1 || cpu.x[30] != 0) {
        printf("  FAIL: a registered host function does not dispatch through rt_call\n");
        ++*fails;
    }
    if (rt_dispatch_lookup(g_probe_addr + 8)) {
        printf("  FAIL: an address between host-function slots dispatches\n");
        ++*fails;
    }
    if (!rt_dispatch_lookup(HOSTFN_RETURN)) {
        printf("  FAIL: the rt_call return sentinel is not registered\n");
        ++*fails;
    }
}
