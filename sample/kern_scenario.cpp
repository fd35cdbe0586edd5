// The sample game's kernel scenarios, translated code like the rest of the game: guest threads
// made, started and ended through supervisor calls, state kept in the game's heap and changed
// with the atomic operations the guest's exclusive loads and stores become, waits for other
// threads as sleeps; the SDK's mutex as the console's SDK keeps it in guest memory.
#include "kern_scenario.h"

#include <cstddef>
#include <cstdlib>

#include "sample_nro.h"
#include "crash_scenario.h"
#include "fs_scenario.h"
#include "hid_scenario.h"
#include "ldn_scenario.h"
#include "movie_scenario.h"
#include "audio_out_scenario.h"
#include "audio_render_scenario.h"
#include "audren_scenario.h"
#include "frame_scenario.h"
#include "soak_scenario.h"
#include "slices_scenario.h"
#include "gfx_scenario.h"
#include "nfp_scenario.h"
#include "script_scenario.h"
#include "stream_scenario.h"
#include "system_scenario.h"
#include "spin_scenario.h"
#include "fiber_scenario.h"
#include "display_scenario.h"
#include "byname_scenario.h"
#include "font_scenario.h"
#include "translated.h"
#include "watch_scenario.h"
#include "window_scenario.h"

uint32_t sample_kern_scenario = [] {
    const char* v = getenv("KEZ_SAMPLE_SCENARIO");
    return v ? (uint32_t)strtoul(v, nullptr, 10) : 0u;
}();

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t WORKER = SAMPLE_SDK_BASE + 0x0600;
constexpr uint32_t CUR_THREAD = 0xFFFF8000u;

enum : uint32_t { W_PINGPONG = 1, W_CORE = 2, W_NOTHING = 3, W_WAIT = 4, W_PI = 5 };
constexpr uint32_t MUTEX_WAITERS = 0x40000000u;
constexpr uint64_t NO_LIMIT = ~0ull;
constexpr uint32_t E_TIMEOUT = 0xEA01, E_CANCELLED = 0xEC01;

// A worker's record in the heap: what it does.
struct WorkerRec {
    uint32_t kind;
    uint32_t tag;    // SCN_HANDOVER: its tag; SCN_CORES: its index
    uint32_t rounds;
    uint32_t partner;  // SCN_HANDOVER: the tag it alternates with, 0 for none
    uint64_t base;   // the heap holding the state
    uint32_t obj;    // W_WAIT: the handle it waits for; W_PI: its own thread handle
    uint32_t slot;   // W_WAIT: its result's index in SCN_SYNC
};

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint32_t load(uint64_t addr) { return __atomic_load_n(&guest<uint32_t>(addr), __ATOMIC_ACQUIRE); }
uint32_t add(uint64_t addr, uint32_t v) { return __atomic_fetch_add(&guest<uint32_t>(addr), v, __ATOMIC_ACQ_REL); }

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

// The heap holding the scenarios' state; 0 when it cannot be had.
uint64_t heap(Cpu* c) {
    c->x[1] = SCN_HEAP_SIZE;
    if (svc(c, 0x01, SCENARIO + 0x10) != 0) return 0;
    return c->x[1];
}

void sleep_ns(Cpu* c, uint64_t ns, uint64_t pc) {
    c->x[0] = ns;
    svc(c, 0x0B, pc);
}

// Sleeps 1 ms at a time until the word reaches want; false after about a minute.
bool wait_for(Cpu* c, uint64_t addr, uint32_t want) {
    for (int i = 0; i < 60000; i++) {
        if (load(addr) >= want) return true;
        sleep_ns(c, 1000000, SCENARIO + 0x20);
    }
    return false;
}

// CreateThread of a worker; the result, with the handle in *h.
uint32_t create(Cpu* c, uint64_t base, uint32_t n, WorkerRec rec, int32_t prio, int32_t core, uint32_t* h) {
    const uint64_t at = base + SCN_WORKERS + 32 * n;
    rec.base = base;
    guest<WorkerRec>(at) = rec;
    c->x[1] = WORKER;
    c->x[2] = at;
    c->x[3] = base + SCN_STACKS + 0x4000 * (uint64_t)(n + 1);
    c->x[4] = (uint32_t)prio;
    c->x[5] = (uint32_t)core;
    const uint32_t r = (uint32_t)svc(c, 0x08, SCENARIO + 0x30);
    *h = (uint32_t)c->x[1];
    return r;
}

uint32_t call1(Cpu* c, uint32_t imm, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    return (uint32_t)svc(c, imm, SCENARIO + 0x40);
}

// CreateEvent: the writable handle in *w, the readable one in *r.
uint32_t create_event(Cpu* c, uint32_t* w, uint32_t* r) {
    const uint32_t res = call1(c, 0x45, 0);
    *w = (uint32_t)c->x[1];
    *r = (uint32_t)c->x[2];
    return res;
}

// WaitSynchronization on n handles at addr; the index found in *index.
uint32_t wait_sync(Cpu* c, uint64_t addr, uint32_t n, uint64_t timeout, uint32_t* index = nullptr) {
    const uint32_t r = call1(c, 0x18, 0, addr, n, timeout);
    if (index) *index = (uint32_t)c->x[1];
    return r;
}

// WaitSynchronization on one handle.
uint32_t wait_one(Cpu* c, uint64_t base, uint32_t h, uint64_t timeout) {
    guest<uint32_t>(base + SCN_ARRAY) = h;
    return wait_sync(c, base + SCN_ARRAY, 1, timeout);
}

void note(uint64_t base, uint32_t tag) {
    uint32_t i = add(base + SCN_EV_COUNT, 1);
    if (i < SCN_EV_MAX) guest<uint32_t>(base + SCN_EV + 4 * (uint64_t)i) = tag;
}

void set_first(uint64_t base, uint32_t tag) {
    __atomic_store_n(&guest<uint32_t>(base + SCN_FIRST + 4 * (uint64_t)tag), 1u, __ATOMIC_RELEASE);
}

bool first(uint64_t base, uint32_t tag) { return load(base + SCN_FIRST + 4 * (uint64_t)tag) != 0; }

// The SDK's mutex: taken in guest memory when free; when taken, the waiters bit is set and the
// kernel arbitrates.
void mutex_lock(Cpu* c, uint64_t m, uint32_t tag) {
    uint32_t* word = &guest<uint32_t>(m);
    for (;;) {
        uint32_t cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (cur == 0) {
            if (__atomic_compare_exchange_n(word, &cur, tag, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
            continue;
        }
        if (!(cur & MUTEX_WAITERS) &&
            !__atomic_compare_exchange_n(word, &cur, cur | MUTEX_WAITERS, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        call1(c, 0x1A, cur & ~MUTEX_WAITERS, m, tag);
        if ((__atomic_load_n(word, __ATOMIC_ACQUIRE) & ~MUTEX_WAITERS) == tag) return;
    }
}

void mutex_unlock(Cpu* c, uint64_t m, uint32_t tag) {
    uint32_t cur = tag;
    if (!__atomic_compare_exchange_n(&guest<uint32_t>(m), &cur, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        call1(c, 0x1B, m);
}

// A thread that waits for rec.obj without limit and keeps the result; *h its handle.
uint32_t create_waiter(Cpu* c, uint64_t base, uint32_t n, uint32_t obj, uint32_t slot, uint32_t* h) {
    return create(c, base, n, WorkerRec{W_WAIT, n, 0, 0, 0, obj, slot}, 44, (int32_t)(1 + n % 5), h);
}

uint64_t handover(Cpu* c, uint64_t base) {
    const uint32_t tags[3] = {SCN_TAG_A, SCN_TAG_B, SCN_TAG_C};
    const uint32_t partners[3] = {SCN_TAG_B, SCN_TAG_A, 0};
    const int32_t prios[3] = {44, 44, 50};
    uint32_t h[3];
    for (uint32_t i = 0; i < 3; i++)
        if (create(c, base, i, WorkerRec{W_PINGPONG, tags[i], SCN_HANDOVER_ROUNDS, partners[i], 0, 0, 0}, prios[i], 2, &h[i]) != 0) return 1;
    // A holds core 2 before B comes, and B has run before C comes.
    if (call1(c, 0x09, h[0]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_TAG_A, 1)) return 2;
    if (call1(c, 0x09, h[1]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_TAG_B, 1)) return 3;
    if (call1(c, 0x09, h[2]) != 0 || !wait_for(c, base + SCN_DONE, 3)) return 4;
    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 5;
    return 0;
}

uint64_t cores(Cpu* c, uint64_t base) {
    uint32_t h[6];
    for (uint32_t i = 0; i < 6; i++)
        if (create(c, base, i, WorkerRec{W_CORE, i, 0, 0, 0, 0, 0}, 44, -2, &h[i]) != 0) return 1;
    for (uint32_t x : h)
        if (call1(c, 0x09, x) != 0) return 2;
    if (!wait_for(c, base + SCN_DONE, 6)) return 3;
    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 4;
    return 0;
}

uint64_t refusals(Cpu* c, uint64_t base) {
    uint32_t* r = &guest<uint32_t>(base + SCN_RESULTS);
    uint32_t h = 0;
    const WorkerRec nothing{W_NOTHING, 0, 0, 0, 0, 0, 0};
    r[SCN_R_PRIO_27] = create(c, base, 0, nothing, 27, -2, &h);
    r[SCN_R_PRIO_60] = create(c, base, 0, nothing, 60, -2, &h);
    r[SCN_R_CORE_6] = create(c, base, 0, nothing, 44, 6, &h);
    r[SCN_R_CORE_M4] = create(c, base, 0, nothing, 44, -4, &h);
    c->x[1] = 0;
    c->x[2] = 0;
    c->x[3] = base + SCN_STACKS + 0x4000;
    c->x[4] = 44;
    c->x[5] = (uint32_t)-2;
    r[SCN_R_NO_ENTRY] = (uint32_t)svc(c, 0x08, SCENARIO + 0x50);
    c->x[1] = WORKER;
    c->x[3] = 0;
    r[SCN_R_NO_STACK] = (uint32_t)svc(c, 0x08, SCENARIO + 0x54);
    r[SCN_R_CREATE] = create(c, base, 0, nothing, 59, -2, &h);
    if (r[SCN_R_CREATE] != 0) return 1;
    r[SCN_R_GET_MASK] = call1(c, 0x0E, 0, 0, h);
    r[SCN_R_IDEAL] = (uint32_t)c->x[1];
    r[SCN_R_MASK] = (uint32_t)c->x[2];
    r[SCN_R_SET_PRIO_60] = call1(c, 0x0D, h, 60);
    r[SCN_R_START_BAD] = call1(c, 0x09, 0);
    r[SCN_R_GET_PRIO] = call1(c, 0x0C, 0, h);
    r[SCN_R_PRIO] = (uint32_t)c->x[1];
    if (call1(c, 0x09, h) != 0 || !wait_for(c, base + SCN_DONE, 1)) return 2;
    r[SCN_R_CLOSE] = call1(c, 0x16, h);
    return 0;
}

uint64_t waits(Cpu* c, uint64_t base) {
    uint32_t* r = &guest<uint32_t>(base + SCN_SYNC);
    for (uint32_t i = 0; i < SCN_W_COUNT; i++) r[i] = ~0u;
    uint32_t w, rd;
    if (create_event(c, &w, &rd) != 0) return 1;

    r[SCN_W_POLL] = wait_one(c, base, rd, 0);
    const uint64_t t0 = rt_ticks();
    r[SCN_W_TIMEOUT] = wait_one(c, base, rd, 1000000);
    // The console's counter runs at 31.25 MHz: 1 ms is 31,250 ticks.
    r[SCN_W_TIMED] = rt_ticks() - t0 >= 31250 ? 1 : 0;

    r[SCN_W_CANCEL] = call1(c, 0x19, CUR_THREAD);
    r[SCN_W_CANCEL_POLL] = wait_one(c, base, rd, 0);
    r[SCN_W_CANCELLED] = wait_one(c, base, rd, NO_LIMIT);
    r[SCN_W_AFTER] = wait_one(c, base, rd, 1000000);

    call1(c, 0x19, CUR_THREAD);
    call1(c, 0x11, w);
    r[SCN_W_SIGNALLED] = wait_one(c, base, rd, NO_LIMIT);
    call1(c, 0x17, rd);
    r[SCN_W_STILL] = wait_one(c, base, rd, NO_LIMIT);

    // Another thread's wait, cancelled: before it blocks or while it does, the result is the same.
    uint32_t h[4];
    if (create_waiter(c, base, 0, rd, SCN_W_WAITER, &h[0]) != 0 || call1(c, 0x09, h[0]) != 0) return 2;
    if (!wait_for(c, base + SCN_FIRST, 1)) return 3;
    sleep_ns(c, 2000000, SCENARIO + 0x80);
    r[SCN_W_CANCEL_OTHER] = call1(c, 0x19, h[0]);
    if (!wait_for(c, base + SCN_DONE, 1)) return 4;

    // Two waiters, one signal.
    for (uint32_t i = 1; i <= 2; i++)
        if (create_waiter(c, base, i, rd, SCN_W_BOTH_A + i - 1, &h[i]) != 0 || call1(c, 0x09, h[i]) != 0) return 5;
    if (!wait_for(c, base + SCN_FIRST, 3)) return 6;
    sleep_ns(c, 2000000, SCENARIO + 0x84);
    call1(c, 0x11, w);
    if (!wait_for(c, base + SCN_DONE, 3)) return 7;

    // A thread's handle is signalled once the thread has exited.
    call1(c, 0x17, rd);
    if (create(c, base, 3, WorkerRec{W_NOTHING, 3, 0, 0, 0, 0, 0}, 44, 4, &h[3]) != 0 || call1(c, 0x09, h[3]) != 0)
        return 8;
    guest<uint32_t>(base + SCN_ARRAY) = rd;
    guest<uint32_t>(base + SCN_ARRAY + 4) = h[3];
    uint32_t index = ~0u;
    r[SCN_W_EXIT] = wait_sync(c, base + SCN_ARRAY, 2, NO_LIMIT, &index);
    r[SCN_W_EXIT_INDEX] = index;

    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 9;
    if (call1(c, 0x16, w) != 0 || call1(c, 0x16, rd) != 0) return 10;
    return 0;
}

uint64_t handles(Cpu* c, uint64_t base) {
    uint32_t* r = &guest<uint32_t>(base + SCN_SYNC);
    for (uint32_t i = 0; i < SCN_H_COUNT; i++) r[i] = ~0u;
    // 64 events; the readable handles go into the array, the writable ones into the worker
    // records' room, which this scenario does not use otherwise.
    uint32_t* ws = &guest<uint32_t>(base + SCN_WORKERS);
    uint32_t* rs = &guest<uint32_t>(base + SCN_ARRAY);
    for (uint32_t i = 0; i < 64; i++)
        if (create_event(c, &ws[i], &rs[i]) != 0) return 1;
    r[SCN_H_FIRST] = ws[0];
    const uint64_t array = base + SCN_ARRAY;
    r[SCN_H_64_POLL] = wait_sync(c, array, 64, 0);
    call1(c, 0x11, ws[63]);
    r[SCN_H_64] = wait_sync(c, array, 64, NO_LIMIT, &r[SCN_H_64_INDEX]);
    r[SCN_H_65] = wait_sync(c, array, 65, 0);
    r[SCN_H_NULL] = wait_sync(c, 0, 1, 0);
    r[SCN_H_NONE] = wait_sync(c, 0, 0, 0);

    // Odd arrays, in the room after the worker records.
    uint32_t* a = &guest<uint32_t>(base + SCN_WORKERS + 0x400);
    const uint64_t odd = base + SCN_WORKERS + 0x400;
    a[0] = 0x1FFF, a[1] = rs[0], a[2] = rs[63];
    r[SCN_H_BAD_FIRST] = wait_sync(c, odd, 3, NO_LIMIT);
    a[0] = rs[0], a[1] = CUR_THREAD, a[2] = rs[63];
    r[SCN_H_PSEUDO] = wait_sync(c, odd, 3, NO_LIMIT, &r[SCN_H_PSEUDO_INDEX]);
    a[0] = CUR_THREAD;
    r[SCN_H_ONLY_PSEUDO] = wait_sync(c, odd, 1, 0);
    a[0] = rs[63], a[1] = 0;
    r[SCN_H_BAD_AFTER] = wait_sync(c, odd, 2, NO_LIMIT);
    a[0] = ws[63];
    r[SCN_H_WRITABLE] = wait_sync(c, odd, 1, 0);

    for (uint32_t i = 0; i < 64; i++)
        if (call1(c, 0x16, ws[i]) != 0 || call1(c, 0x16, rs[i]) != 0) return 2;
    uint32_t w, rd;
    if (create_event(c, &w, &rd) != 0) return 3;
    r[SCN_H_REUSED] = w;
    if (call1(c, 0x16, w) != 0 || call1(c, 0x16, rd) != 0) return 4;
    return 0;
}

uint64_t mutex_pi(Cpu* c, uint64_t base) {
    uint32_t h[3];
    const uint32_t tags[3] = {SCN_PI_L, SCN_PI_M, SCN_PI_H};
    const int32_t prios[3] = {59, 44, 30};
    for (uint32_t i = 0; i < 3; i++) {
        if (create(c, base, i, WorkerRec{W_PI, tags[i], 0, 0, 0, 0, 0}, prios[i], 1, &h[i]) != 0) return 1;
        guest<WorkerRec>(base + SCN_WORKERS + 32 * i).obj = h[i];  // its tag in the mutex word
    }
    // L takes the mutex and the core; M takes the core from L; then H comes.
    if (call1(c, 0x09, h[0]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_PI_L, 1)) return 2;
    if (call1(c, 0x09, h[1]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_PI_M, 1)) return 3;
    __atomic_store_n(&guest<uint32_t>(base + SCN_GO), 1u, __ATOMIC_RELEASE);
    if (call1(c, 0x09, h[2]) != 0 || !wait_for(c, base + SCN_DONE, 3)) return 4;
    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 5;
    const uint32_t want[6] = {SCN_PI_L_LOCKED, SCN_PI_M_RUN,      SCN_PI_H_START,
                              SCN_PI_L_UNLOCKED, SCN_PI_H_LOCKED, SCN_PI_M_BACK};
    if (load(base + SCN_EV_COUNT) != 6) return 6;
    for (uint32_t i = 0; i < 6; i++)
        if (load(base + SCN_EV + 4 * i) != want[i]) return 10 + i;
    return load(base + SCN_MUTEX) == 0 ? 0 : 7;
}

// Ends in the fatal stop of a full handle table; returns only when it did not come.
uint64_t handle_full(Cpu* c) {
    for (uint32_t i = 0; i <= 4096 / 2; i++) {
        uint32_t w, r;
        if (create_event(c, &w, &r) != 0) return 1;
    }
    return 2;
}

uint64_t debug_text(Cpu* c, uint64_t base) {
    uint64_t n = 0;
    for (; SCN_DEBUG_TEXT[n]; n++) guest<char>(base + SCN_TEXT + n) = SCN_DEBUG_TEXT[n];
    c->x[0] = base + SCN_TEXT;
    c->x[1] = n;
    return svc(c, 0x27, SCENARIO + 0x60) == 0 ? 0 : 1;
}

}  // namespace

// A scenario: x0 its number; x0 0 when it went as planned.
void f_sample_kern_scenario(Cpu* c) {
    const uint32_t which = (uint32_t)c->x[0];
    const uint64_t base = heap(c);
    if (!base) {
        c->x[0] = 100;
        return;
    }
    for (uint64_t off = 0; off < SCN_WORKERS; off += 4) guest<uint32_t>(base + off) = 0;
    uint64_t r;
    switch (which) {
    case SCN_HANDOVER: r = handover(c, base); break;
    case SCN_CORES: r = cores(c, base); break;
    case SCN_REFUSALS: r = refusals(c, base); break;
    case SCN_DEBUG: r = debug_text(c, base); break;
    case SCN_EXIT:
        svc(c, 0x07, SCENARIO + 0x70);
        r = 0;
        break;
    case SCN_WAITS: r = waits(c, base); break;
    case SCN_HANDLES: r = handles(c, base); break;
    case SCN_MUTEX_PI: r = mutex_pi(c, base); break;
    case SCN_HANDLE_FULL: r = handle_full(c); break;
    case SCN_ACCOUNT_TIME: r = sample_system_scenario(c, base); break;
    case SCN_NRO:
    case SCN_NRO_TWICE:
    case SCN_NRO_UNLOAD: r = sample_nro_scenario(c, base, which); break;
    case SCN_AMIIBO:
    case SCN_AMIIBO_UNSERVED: r = sample_nfp_scenario(c, base, which); break;
    case SCN_HID: r = sample_hid_scenario(c, base); break;
    case SCN_SPIN:
    case SCN_SPIN_DISABLE: r = sample_spin_scenario(c, base, which); break;
    case SCN_FIBERS:
    case SCN_FIBER_INIT_RUNNING:
    case SCN_FIBER_SWITCH_FINISHED:
    case SCN_FIBER_SWITCH_RUNNING:
    case SCN_FIBER_RETURNS_OTHER:
    case SCN_FIBER_SWITCH_UNKNOWN:
    case SCN_FIBER_FINALIZE_RUNNING:
    case SCN_FIBER_FINALIZE_UNKNOWN: r = sample_fiber_scenario(c, base, which); break;
    case SCN_DISPLAY:
    case SCN_DISPLAY_CLOCK_TASKS:
    case SCN_DISPLAY_AOC:
    case SCN_DISPLAY_FONT_STATE:
    case SCN_DISPLAY_INIT_CHECK: r = sample_display_scenario(c, base, which); break;
    case SCN_BY_NAME: r = sample_byname_scenario(c, base); break;
    case SCN_FONT: r = sample_font_scenario(c, base); break;
    case SCN_FS_SAVE: r = sample_fs_scenario(c, base); break;
    case SCN_WATCH: r = sample_watch_scenario(c); break;
    case SCN_SCRIPT: r = sample_script_scenario(c, base); break;
    case SCN_STREAM: r = sample_stream_scenario(c, base); break;
    case SCN_LDN_HOST:
    case SCN_LDN_STATION: r = sample_ldn_scenario(c, base, which); break;
    case SCN_MOVIE:
    case SCN_MOVIE_H264: r = sample_movie_scenario(c, base, which); break;
    case SCN_GFX_DEVICE:
    case SCN_GFX_ACQUIRE: r = sample_gfx_scenario(c, base, which); break;
    case SCN_GFX_FRAME: r = sample_frame_scenario(c, base); break;
    case SCN_GFX_SOAK: r = sample_soak_scenario(c, base); break;
    case SCN_GFX_WINDOW: r = sample_window_scenario(c, base); break;
    case SCN_GFX_SCENE: r = sample_window_scenario(c, base, 1); break;
    case SCN_GFX_UPSCALE: r = sample_window_scenario(c, base, 2); break;
    case SCN_GFX_SLICES: r = sample_slices_scenario(c, base); break;
    case SCN_AUDIO_OUT: r = sample_audio_out_scenario(c, base); break;
    case SCN_AUDIO_RENDER_SURROUND:
    case SCN_AUDIO_RENDER_MANUAL: r = sample_render_scenario(c, base, which); break;
    case SCN_AUDREN: r = sample_audren_scenario(c, base); break;
    case SCN_AUDREN_FX: r = sample_audren_fx_scenario(c, base); break;
    case SCN_AUDREN_DSP: r = sample_audren_dsp_scenario(c, base); break;
    case SCN_AUDREN_GAME: r = sample_audren_game_scenario(c, base); break;
    case SCN_CRASH:
    case SCN_CRASH_THREADS:
    case SCN_CRASH_RECURSE:
    case SCN_CRASH_STACK:
    case SCN_END_WAIT:
        c->x[0] = which;
        c->x[1] = base;
        f_crash_scenario(c);
        r = c->x[0];
        break;
    default: r = 101;
    }
    c->x[0] = r;
}

// A worker thread: x0 its record. Ends with ExitThread.
void f_sample_kern_worker(Cpu* c) {
    const uint64_t at = c->x[0];
    const WorkerRec rec = guest<WorkerRec>(at);
    const uint64_t base = rec.base;
    switch (rec.kind) {
    case W_PINGPONG:
        // Notes its tag and yields the core, round after round.
        // After its first round it keeps yielding until its partner has run once.
        for (uint32_t i = 0; i < rec.rounds; i++) {
            note(base, rec.tag);
            __atomic_store_n(&guest<uint32_t>(base + SCN_FIRST + 4 * (uint64_t)rec.tag), 1u, __ATOMIC_RELEASE);
            do {
                sleep_ns(c, 0, WORKER + 0x10);
            } while (i == 0 && rec.partner && !load(base + SCN_FIRST + 4 * (uint64_t)rec.partner));
        }
        break;
    case W_CORE:
        // Notes its core, then keeps it until all six have noted theirs.
        svc(c, 0x10, WORKER + 0x20);
        guest<uint32_t>(base + SCN_CORES_AT + 4 * (uint64_t)rec.tag) = (uint32_t)c->x[0];
        add(base + SCN_RECORDED, 1);
        while (load(base + SCN_RECORDED) < 6) {
        }
        break;
    case W_WAIT:
        // Counts itself among the threads about to wait, then waits without limit for the
        // handle in its record and keeps the result.
        add(base + SCN_FIRST, 1);
        guest<uint32_t>(base + SCN_SYNC + 4 * (uint64_t)rec.slot) =
            wait_sync(c, at + offsetof(WorkerRec, obj), 1, NO_LIMIT);
        break;
    case W_PI: {
        const uint64_t m = base + SCN_MUTEX;
        if (rec.tag == SCN_PI_L) {
            // Takes the mutex, then runs through checkpoints until told to unlock.
            mutex_lock(c, m, rec.obj);
            note(base, SCN_PI_L_LOCKED);
            set_first(base, rec.tag);
            while (!load(base + SCN_GO)) svc(c, 0x10, WORKER + 0x40);
            mutex_unlock(c, m, rec.obj);
            note(base, SCN_PI_L_UNLOCKED);
            // Runs on until H, woken by the unlock, asks for the core and gets it.
            while (load(base + SCN_GO) != 2) svc(c, 0x10, WORKER + 0x48);
        } else if (rec.tag == SCN_PI_M) {
            // Keeps the core through checkpoints until it comes back after H has run.
            note(base, SCN_PI_M_RUN);
            set_first(base, rec.tag);
            while (!first(base, SCN_PI_H)) svc(c, 0x10, WORKER + 0x44);
            note(base, SCN_PI_M_BACK);
        } else {
            note(base, SCN_PI_H_START);
            set_first(base, rec.tag);
            mutex_lock(c, m, rec.obj);
            note(base, SCN_PI_H_LOCKED);
            __atomic_store_n(&guest<uint32_t>(base + SCN_GO), 2u, __ATOMIC_RELEASE);
            mutex_unlock(c, m, rec.obj);
        }
        break;
    }
    default:
        break;
    }
    add(base + SCN_DONE, 1);
    svc(c, 0x0A, WORKER + 0x30);
}
