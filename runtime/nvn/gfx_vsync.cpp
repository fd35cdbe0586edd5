// The emulated display (gfx_vsync.h).
//
// Locks: the start lock (which the presenter takes first too) guards the thread's start and its
// time base's first value; V.lock (reader-writer) guards the bound events: binding takes it
// exclusively, the thread copies the set under its shared side and signals outside it. It is
// never held while the start lock is taken. The time base is an atomic word: the thread alone
// moves it after the start.
#include "nvn/gfx_vsync.h"

#include "base/cfg.h"
#include "services/input.h"
#include "core/kernel.h"
#include "base/log.h"
#include "platform/platform.h"

namespace {

constexpr int MAX_EVENTS = 16;
constexpr uint64_t SECOND = 1000000000ull;
// A tick later than this is not caught up: it fires at once and the schedule restarts there.
constexpr uint64_t REBASE_NS = 100000000ull;
constexpr uint64_t INPUT_IDLE_NS = 10 * SECOND;

struct Vsync {
    PlatMutex lock;
    uint64_t events[MAX_EVENTS];  // guest SystemEventType addresses
    int count;
    int started;                  // set under the start lock; read atomically
    uint64_t start_ns;            // atomic
    GfxVsyncSeams seams;
};
Vsync V = {{}, {}, 0, 0, 0,
           {kern_now_ns, plat_sleep_until_ns, kern_signal_system_event, gfx_vsync_focused, input_idle_ns}};

// The start lock and the window's facts (single words).
struct Facts {
    PlatRMutex start_lock;
    int32_t focused = 1;
    int32_t rate_mhz;
};
Facts F;

void vsync_main(void*) {
    // Best effort: a refused priority or timer slack leaves the thread as it is.
    plat_power_full();
    plat_thread_priority(PLAT_PRIO_TIME_CRITICAL);
    const uint64_t hz = (uint64_t)gfx_vsync_hz();
    for (uint64_t n = 1;; n++) {
        // Each due time is computed from the base, never from the last wake-up: nothing drifts.
        const uint64_t off = n * SECOND / hz;
        const uint64_t due = __atomic_load_n(&V.start_ns, __ATOMIC_ACQUIRE) + off;
        const uint64_t now = V.seams.now();
        if (now > due && now - due > REBASE_NS)
            __atomic_store_n(&V.start_ns, now - off, __ATOMIC_RELEASE);
        else if (due > now)
            V.seams.sleep_until(due);
        uint64_t ev[MAX_EVENTS];
        plat_mutex_lock_shared(&V.lock);
        const int k = V.count;
        for (int i = 0; i < k; i++) ev[i] = V.events[i];
        plat_mutex_unlock_shared(&V.lock);
        for (int i = 0; i < k; i++) V.seams.signal(ev[i]);
    }
}

struct Vhz {
    PlatOnce once;
    int hz;
};
Vhz VH;

void read_vsync_hz(void*) {
    VH.hz = (int)cfg_num("KEZ_VSYNC_HZ", 60, 30, 240);
    if (VH.hz != 60) rt_log("gfx: emulated display at %d Hz (KEZ_VSYNC_HZ)", VH.hz);
}

}  // namespace

int gfx_vsync_hz() {
    plat_once(&VH.once, read_vsync_hz, nullptr);
    return VH.hz;
}

void gfx_vsync_start_lock() { plat_rmutex_lock(&F.start_lock); }

void gfx_vsync_start_unlock() { plat_rmutex_unlock(&F.start_lock); }

void gfx_vsync_note_focus(int focused) { __atomic_store_n(&F.focused, focused ? 1 : 0, __ATOMIC_RELAXED); }

int32_t gfx_vsync_note_refresh_mhz(int32_t mhz) { return __atomic_exchange_n(&F.rate_mhz, mhz, __ATOMIC_RELAXED); }

int gfx_vsync_focused() { return __atomic_load_n(&F.focused, __ATOMIC_RELAXED); }

int gfx_vsync_refresh_hz() { return (__atomic_load_n(&F.rate_mhz, __ATOMIC_RELAXED) + 500) / 1000; }

double gfx_vsync_refresh_exact() { return __atomic_load_n(&F.rate_mhz, __ATOMIC_RELAXED) / 1000.0; }

void gfx_vsync_start_locked() {
    if (V.started) return;
    __atomic_store_n(&V.started, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&V.start_ns, V.seams.now(), __ATOMIC_RELEASE);
    if (!plat_thread_spawn(vsync_main, nullptr, "vsync", 0)) rt_fatal("gfx: cannot start the vsync thread");
}

void gfx_vsync_bind(uint64_t system_event) {
    plat_mutex_lock(&V.lock);
    int known = 0;
    for (int i = 0; i < V.count; ++i) known |= V.events[i] == system_event;
    if (!known) {
        if (V.count == MAX_EVENTS) rt_fatal("gfx: more than 16 vsync events");
        V.events[V.count++] = system_event;
    }
    plat_mutex_unlock(&V.lock);
    // Running already: no need to wait out a presenter start in progress.
    if (__atomic_load_n(&V.started, __ATOMIC_ACQUIRE)) return;
    gfx_vsync_start_lock();
    gfx_vsync_start_locked();
    gfx_vsync_start_unlock();
}

uint64_t gfx_background_period_ns() {
    if (V.seams.focused() || V.seams.input_idle() < INPUT_IDLE_NS) return 0;
    const int fps = (int)cfg_num("KEZ_BACKGROUND_FPS", 15, 0, 240);
    return fps > 0 ? SECOND / (uint64_t)fps : 0;
}

void gfx_vsync_seams(const GfxVsyncSeams* s) {
    V.seams.now = s && s->now ? s->now : kern_now_ns;
    V.seams.sleep_until = s && s->sleep_until ? s->sleep_until : plat_sleep_until_ns;
    V.seams.signal = s && s->signal ? s->signal : kern_signal_system_event;
    V.seams.focused = s && s->focused ? s->focused : gfx_vsync_focused;
    V.seams.input_idle = s && s->input_idle ? s->input_idle : input_idle_ns;
}

uint64_t gfx_vsync_base_ns() { return __atomic_load_n(&V.start_ns, __ATOMIC_ACQUIRE); }
