// NVN procedure table: every procedure of nvn_procs.def registered as a host function at start-up
// (the first 746 slots of the window, in list order), sorted by name for lookups; the call
// bookkeeping and content serials every entry point shares; the KEZ_PROC_SCAN diagnostic.
//
// The table is filled once on the start-up thread before any other thread exists and is
// read-only afterwards, so lookups take no lock. Only the record of missed names is written
// later, under its own lock. Counters shared by threads change atomically.
#include "nvn/nvn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

struct Proc {
    const char* name;  // without any prefix
    uint64_t addr;
};

constexpr int SEEN_MAX = 32;
constexpr int SEEN_LEN = 96;  // 95 characters and the terminating zero

struct Table {
    Proc procs[NVN_PROCS];
    int nprocs;
};
Table T;

struct Missed {
    char seen[SEEN_MAX][SEEN_LEN];
    int nseen;
    PlatMutex lock;
};
Missed M;

struct Registration {
    const char* host_name;  // "nvn:<name>"
    GuestFn entry;
};
const Registration g_list[] = {
#define NVN_PROC(run, name, group) {"nvn:" #name, nvnp_##name},
#include "nvn/nvn_procs.def"
#undef NVN_PROC
};
static_assert(sizeof g_list / sizeof g_list[0] == NVN_PROCS);

uint64_t g_serial;

bool by_name(const Proc& a, const Proc& b) { return strcmp(a.name, b.name) < 0; }
bool by_addr(const Proc& a, const Proc& b) { return a.addr < b.addr; }

}  // namespace

void nvn_procs_register() {
    if (T.nprocs != 0) return;
    for (const Registration& r : g_list) {
        uint64_t addr = hostfn_register(r.host_name, r.entry);
        T.procs[T.nprocs++] = {r.host_name + 4, addr};
    }
    std::sort(T.procs, T.procs + T.nprocs, by_name);
}

uint64_t nvn_proc_address(const char* name) {
    if (!name) return 0;
    int lo = 0, hi = T.nprocs;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(T.procs[mid].name, name);
        if (c == 0) return T.procs[mid].addr;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    plat_mutex_lock(&M.lock);
    bool known = false;
    for (int i = 0; i < M.nseen && !known; i++) known = strncmp(M.seen[i], name, SEEN_LEN - 1) == 0;
    bool log = !known && M.nseen < SEEN_MAX;
    if (log) {
        strncpy(M.seen[M.nseen], name, SEEN_LEN - 1);
        M.seen[M.nseen][SEEN_LEN - 1] = 0;
        M.nseen++;
    }
    plat_mutex_unlock(&M.lock);
    if (log) rt_log("nvn: no such proc \"%s\", returning NULL", name);
    return 0;
}

// The one implemented entry point that does not note its call.
extern "C" void nvnp_nvnDeviceGetProcAddress(Cpu* c) {
    ret_x(c, nvn_proc_address((const char*)arg_p(c, 1)));
}

thread_local constinit uint32_t nvn_t_calls;

void nvn_calls_flush() {
    nvn_t_calls = 0;
    __atomic_fetch_add(&gfx_counters.nvn_calls, 1024, __ATOMIC_RELAXED);
}

void nvn_first_call(uint8_t* seen, const char* name) {
    if (__atomic_exchange_n(seen, (uint8_t)1, __ATOMIC_RELAXED)) return;
    uint64_t n = __atomic_add_fetch(&gfx_counters.nvn_distinct, 1, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_GFX) rt_log("nvn: first call %llu: %s", (unsigned long long)n, name);
}

uint64_t nvn_new_serial() { return __atomic_add_fetch(&g_serial, 1, __ATOMIC_RELAXED); }

namespace {

struct ScanCtx {
    FILE* f;
    Proc* sorted;
    uint64_t* vars;
    uint64_t nvars, cap;
};

const Proc* find_addr(const ScanCtx& s, uint64_t v) {
    Proc key = {nullptr, v};
    const Proc* end = s.sorted + T.nprocs;
    const Proc* p = std::lower_bound((const Proc*)s.sorted, end, key, by_addr);
    return p != end && p->addr == v ? p : nullptr;
}

// Visits every readable 8-byte word of every loaded module, page by page.
template <class F>
void each_word(F&& visit) {
    for (int m = 0; m < ldr_count(); m++) {
        const RtLoaded* mod = ldr_module(m);
        for (uint64_t page = mod->base; page < mod->base + mod->size; page += 4096) {
            if (!mem_guest_readable(page, 4096)) continue;
            uint64_t end = std::min(page + 4096, mod->base + mod->size);
            for (uint64_t a = page; a + 8 <= end; a += 8) visit(a, *(const volatile uint64_t*)a);
        }
    }
}

}  // namespace

void nvn_procs_scan() {
    const char* path = cfg_get("KEZ_PROC_SCAN");
    if (!path || !*path || T.nprocs == 0) return;
    // A FIFO, a device or a link is not opened at all (opening a FIFO could block the presenting
    // thread for ever); a new file or a regular one is written.
    const char* found = nullptr;
    char why[160];
    ScanCtx s = {plat_file_create(path, PLAT_FILE_EMPTY, &found), (Proc*)malloc(sizeof(Proc) * T.nprocs), nullptr, 0, 0};
    if (!s.f || !s.sorted) {
        if (s.f) plat_file_finish(s.f);
        free(s.sorted);
        if (!s.f) plat_file_why(found, why, sizeof why);
        else snprintf(why, sizeof why, "no memory for the scan");
        if (found) rt_log("[RED] nvn: KEZ_PROC_SCAN: %s is not a regular file: no scan written (%s)", path, why);
        else rt_log("[RED] nvn: KEZ_PROC_SCAN: cannot write %s: %s", path, why);
        return;
    }
    memcpy(s.sorted, T.procs, sizeof(Proc) * T.nprocs);
    std::sort(s.sorted, s.sorted + T.nprocs, by_addr);
    each_word([&](uint64_t a, uint64_t v) {
        const Proc* p = v ? find_addr(s, v) : nullptr;
        if (!p) return;
        fprintf(s.f, "proc %s %#llx\n", p->name, (unsigned long long)a);
        if (s.nvars == s.cap) {
            uint64_t cap = s.cap ? s.cap * 2 : 1024;
            uint64_t* grown = (uint64_t*)realloc(s.vars, cap * sizeof(uint64_t));
            if (!grown) return;  // the line stands; the word gets no "ref" lines
            s.vars = grown;
            s.cap = cap;
        }
        s.vars[s.nvars++] = a;
    });
    std::sort(s.vars, s.vars + s.nvars);
    each_word([&](uint64_t a, uint64_t v) {
        if (v && std::binary_search(s.vars, s.vars + s.nvars, v))
            fprintf(s.f, "ref %#llx %#llx\n", (unsigned long long)v, (unsigned long long)a);
    });
    if (plat_file_finish(s.f)) {
        rt_log("nvn: KEZ_PROC_SCAN: %zu words hold a proc's address; written to %s", (size_t)s.nvars, path);
    } else {
        plat_file_why(nullptr, why, sizeof why);
        rt_log("[RED] nvn: KEZ_PROC_SCAN: cannot write %s: %s", path, why);
    }
    free(s.vars);
    free(s.sorted);
}
