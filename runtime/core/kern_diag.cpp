// Kernel diagnostics: the scheduling report (time per state of every guest thread, every 120
// presented frames while scheduling tracing is on), the wait tables of the render and main
// threads, and the critical-section recording written to crit.bin. None of it changes scheduling.
//
// Everything here is guarded by the kernel lock G (the kernel calls in with it held; the report
// takes it). The report formats and logs its lines after releasing G; the recording's file is
// written under G at its last frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/hooks.h"
#include "core/kern_diag.h"
#include "core/ldr.h"
#include "base/log.h"
#include "base/rt.h"

int kdiag_crit_on;
// -1 until kdiag_core_gate has read the setting.
int kdiag_core_on = -1;
// Counted in events of 32 bytes, so the default takes 128 MiB. crit_parse reads it once, when it
// accepts a window; a later change has no effect.
uint32_t kern_test_crit_cap = 4194304;

namespace {

constexpr int WAITS = 32;
constexpr uint64_t REPORT_EVERY = 120;
constexpr int ROWS_OTHER = 8;
constexpr int WAIT_LINES = 4;

enum : uint16_t { CRIT_STATE = 0, CRIT_WAKE = 1, CRIT_FRAME = 2 };

// The fields depend on kind. A state event has the thread in a, its waker in b, the awaited object
// in obj and the state being entered in st. A wake event has the woken thread in a and the waker
// in b. A frame event has the frame number in obj and the render thread's handle in a, 0 for a
// host thread.
struct CritEv {
    uint64_t ts;
    uint64_t obj;
    uint32_t a;
    uint32_t b;
    uint16_t kind;
    uint16_t st;
    uint32_t pad;
};
// crit_write copies the array to the file as raw bytes, so this layout is the file format. The
// explicit pad keeps the last four bytes from being uninitialised.
static_assert(sizeof(CritEv) == 32);

// The sum of the waits that share state, object and waker. A row with both st and ns 0 is free.
struct WaitRec {
    int st;
    uint32_t waker;
    uint64_t obj;
    uint64_t ns;
};

constexpr uint64_t DG_LONG_NS = 2000000;  // core-wait parts longer than this are explained
constexpr int32_t DG_SAMPLES = 600;
constexpr int32_t DG_WAIT_LINES = 400;
const char* const DG_CLASS[4] = {"game", "host", "no better owner", "worse owner"};
// Not reset anywhere, so the two limits hold for the whole run and not per report.
int32_t g_dg_samples, g_dg_lines;

// Indexed by the S_ state value: the order must follow that enumeration.
const char* const STATE_NAMES[S_COUNT] = {"off", "run", "core", "host", "sleep", "sync", "cv", "lock", "addr"};

struct Diag {
    RtThread* render;    // g_render: the thread that reports frames (null: a host thread)
    WaitRec rw[WAITS];   // render thread
    WaitRec mw[WAITS];   // main thread
    uint64_t last_report;

    int crit_parsed;
    CritEv* crit;
    uint32_t crit_n, crit_cap;
    int crit_full, crit_done;
    // In a world window both start at 0 and crit_frame fills them in as the clock reaches each
    // bound, so lo 0 there means not started and hi 0 means no end yet.
    uint64_t crit_lo, crit_hi;    // frames; hi 0 with a world window
    double crit_wlo, crit_whi;    // world window in us; both 0 for a frame window
    int crit_world;
};
Diag D;

// Rows fill from the front and are cleared all together, so the first free row proves that no
// later one matches. Once all 32 are taken, a wait with a new key is dropped while known keys go
// on adding up.
void wait_add(WaitRec* tab, int st, uint64_t obj, uint32_t waker, uint64_t ns) {
    for (int i = 0; i < WAITS; i++) {
        WaitRec& r = tab[i];
        if (r.ns == 0 && r.st == 0) {
            r = {st, waker, obj, ns};
            return;
        }
        if (r.st == st && r.obj == obj && r.waker == waker) {
            r.ns += ns;
            return;
        }
    }
}

// A full buffer keeps the earliest events and drops the new ones; the flag only adds the note to
// the final log line.
void crit_add(const CritEv& e) {
    if (D.crit_n >= D.crit_cap) {
        D.crit_full = 1;
        return;
    }
    D.crit[D.crit_n++] = e;
}

void crit_parse() {
    // Set before anything can fail, so a missing or malformed setting is looked at once and not
    // again at the next frame.
    D.crit_parsed = 1;
    const char* v = cfg_get("KEZ_CRIT");
    if (!v || !*v) return;
    double a, b;
    unsigned long long lo, hi;
    int used = 0;
    bool world = false, frames = false;
    // %n does not count towards the 2 conversions; it gives the length consumed, so the test of
    // the character after it rejects trailing text. For "w2-5" used is 3 and v[4] is the
    // terminator; "w2-5x" is refused. Without the w, "100-200" means frames.
    if (v[0] == 'w' && sscanf(v + 1, "%lf-%lf%n", &a, &b, &used) == 2 && !v[1 + used] && a >= 0 && a < b)
        world = true;
    else if (sscanf(v, "%llu-%llu%n", &lo, &hi, &used) == 2 && !v[used] && lo < hi)
        frames = true;
    if (!world && !frames) return;
    D.crit_cap = kern_test_crit_cap;
    D.crit = (CritEv*)malloc((size_t)D.crit_cap * sizeof(CritEv));
    // With D.crit null crit_frame returns at once, so a failed allocation just leaves the
    // recording off.
    if (!D.crit) return;
    if (world) {
        D.crit_world = 1;
        D.crit_wlo = a * 1e6;
        D.crit_whi = b * 1e6;
        rt_log("crit: recording world seconds %g-%g", a, b);
    } else {
        D.crit_lo = lo;
        D.crit_hi = hi;
        rt_log("crit: recording frames %llu-%llu", lo, hi);
    }
}

// Layout: the 4-byte tag, the thread and event counts, 16 bytes per thread, then 32 per event.
// With 3 threads and 10 events that is 12 + 48 + 320 = 380 bytes. G must stay held throughout: the
// list is walked twice, and a thread added in between would overrun the allocation.
void crit_write() {
    const char* out = cfg_get("KEZ_CRIT_OUT");
    if (!out || !*out) out = "crit.bin";
    uint32_t nth = 0;
    for (RtThread* t = kern_thread_list(); t; t = t->all) nth++;
    // The whole file at once, through the writer that takes only a regular file's place.
    const size_t size = 12 + (size_t)nth * 16 + (size_t)D.crit_n * sizeof(CritEv);
    uint8_t* file = (uint8_t*)malloc(size);
    if (!file) {
        rt_log("crit: cannot write %s: no memory for it", out);
        return;
    }
    const uint32_t head[2] = {nth, D.crit_n};
    memcpy(file, "CRIT", 4);
    memcpy(file + 4, head, 8);
    uint8_t* at = file + 12;
    const RtThread* main = kern_main_record();
    for (RtThread* t = kern_thread_list(); t; t = t->all, at += 16) {
        // In the third word bit 0 marks the main thread and bit 1 the render thread; 3 means one
        // thread is both.
        const uint32_t rec[4] = {t->handle, (uint32_t)t->prio,
                                 (t == D.render ? 2u : 0u) | (t == main ? 1u : 0u), t->tid};
        memcpy(at, rec, 16);
    }
    if (D.crit_n) memcpy(at, D.crit, (size_t)D.crit_n * sizeof(CritEv));
    const char* found = nullptr;
    const int r = plat_file_write_over_file_unsynced(out, file, size, &found);
    free(file);
    if (r != PLAT_FS_OK) {
        char why[160];
        plat_file_why(found, why, sizeof why);
        rt_log("crit: cannot write %s: %s", out, why);
        return;
    }
    rt_log("crit: %u events, %u threads, frames %llu-%llu%s", D.crit_n, nth, (unsigned long long)D.crit_lo,
           (unsigned long long)D.crit_hi, D.crit_full ? " (buffer full: the last frames are incomplete)" : "");
}

// The recording's part of a frame report. G held.
void crit_frame(uint64_t frame) {
    // crit_done stays set, so there is one recording per run.
    if (!D.crit || D.crit_done) return;
    if (D.crit_world) {
        // The world clock names the frames; without one (-1) the recording never starts.
        const int64_t us = frame_step_world_us();
        if (us < 0) return;
        // The first frame at or past each bound is taken. With a window of 2-3 s and frames at
        // 1.99, 2.01 and 3.02 s, the second becomes lo and the third hi.
        if (!D.crit_lo && (double)us >= D.crit_wlo) D.crit_lo = frame;
        if (D.crit_lo && !D.crit_hi && (double)us >= D.crit_whi) D.crit_hi = frame;
        if (!D.crit_lo) return;
    }
    // Compared with >=, so the file is still written when the exact last frame number is skipped:
    // for 100-200, frame 201 ends the recording, only without a frame event of its own.
    const bool last = D.crit_hi && frame >= D.crit_hi;
    if (frame >= D.crit_lo && (frame <= D.crit_hi || !D.crit_hi)) {
        kdiag_crit_on = 1;
        crit_add({plat_now_ns(), frame, D.render ? D.render->handle : 0, 0, CRIT_FRAME, 0, 0});
    }
    if (last) {
        // Must go off before the free below, or the next state change would append through a null
        // buffer.
        kdiag_crit_on = 0;
        D.crit_done = 1;
        crit_write();
        free(D.crit);
        D.crit = nullptr;
    }
}

// One row of the report, copied before the totals are reset.
struct Row {
    int render, main;
    uint32_t handle;
    int prio;
    uint64_t mask, entry;
    uint64_t st_ns[S_COUNT];
    double cpu;
    uint64_t nblk, npre;
    // Time, count and maximum of wake-to-run (lw) and of core-grant-to-run (lg); then the number
    // of sleeps with the total time asked for and taken.
    uint64_t lw_ns, lw_n, lw_max, lg_ns, lg_n, lg_max, sl_n, sl_req, sl_act;
};

// Core-wait time counts as busy, so a thread that is starved of a core still ranks high in the
// report.
uint64_t busy_ns(const RtThread* t) { return t->st_ns[S_RUN] + t->st_ns[S_CORE] + t->st_ns[S_HOST]; }

void copy_row(Row* r, RtThread* t, const RtThread* main, uint64_t period) {
    r->render = t == D.render;
    r->main = t == main;
    r->handle = t->handle;
    r->prio = t->prio;
    r->mask = t->mask;
    r->entry = t->entry;
    memcpy(r->st_ns, t->st_ns, sizeof r->st_ns);
    const uint64_t cpu = plat_thread_cpu_ns(t->tid);
    // 600 ms of CPU time in a 2 s period gives 30. Without an earlier reading, or when the clock
    // reads lower than before, the result is 0 and not a wrapped difference.
    r->cpu = t->cpu_last && cpu >= t->cpu_last && period ? (double)(cpu - t->cpu_last) * 100.0 / (double)period : 0;
    r->nblk = t->nblk;
    r->npre = t->npre;
    r->lw_ns = t->lw_ns, r->lw_n = t->lw_n, r->lw_max = t->lw_max;
    r->lg_ns = t->lg_ns, r->lg_n = t->lg_n, r->lg_max = t->lg_max;
    r->sl_n = t->sl_n, r->sl_req = t->sl_req, r->sl_act = t->sl_act;
}

void reset_thread(RtThread* t) {
    memset(t->st_ns, 0, sizeof t->st_ns);
    t->nblk = t->npre = 0;
    t->lw_ns = t->lw_n = t->lw_max = 0;
    t->lg_ns = t->lg_n = t->lg_max = 0;
    t->sl_n = t->sl_req = t->sl_act = 0;
    // The baseline for the next copy_row, so a thread must be copied before it is reset.
    t->cpu_last = plat_thread_cpu_ns(t->tid);
}

// The four largest entries of a wait table, largest first.
int top_waits(const WaitRec* tab, WaitRec* out) {
    WaitRec all[WAITS];
    int n = 0;
    for (int i = 0; i < WAITS; i++)
        if (tab[i].ns) all[n++] = tab[i];
    // Stable, so equal times keep table order, which is the order in which the waits were first
    // seen.
    std::stable_sort(all, all + n, [](const WaitRec& a, const WaitRec& b) { return a.ns > b.ns; });
    n = std::min(n, WAIT_LINES);
    std::copy(all, all + n, out);
    return n;
}

double pct(uint64_t ns, uint64_t period) { return period ? (double)ns * 100.0 / (double)period : 0; }

}  // namespace

// t->st and t->st_since must still describe the state being left, and st is the one being entered:
// call this before the thread's record is updated.
void kdiag_acct(RtThread* t, int st, uint64_t now) {
    const int old = t->st;
    // st_since 0 means no interval has begun. Off, run and core time is left out of the wait
    // tables.
    if (t->st_since && (old == S_HOST || old >= S_SLEEP) && old < S_COUNT) {
        const uint64_t d = now - t->st_since;
        WaitRec* tab = t == D.render ? D.rw : t == kern_main_record() ? D.mw : nullptr;
        // The waker is part of the key only from S_SYNC on. For host and sleep time it is passed
        // as 0, so a leftover waker cannot split one wait over several rows.
        if (tab) wait_add(tab, old, t->wobj, old >= S_SYNC ? t->waker : 0, d);
    }
    if (kdiag_crit_on) crit_add({now, t->wobj, t->handle, t->waker, CRIT_STATE, (uint16_t)st, 0});
}

void kdiag_wake(const RtThread* t, uint32_t waker, uint64_t ts) {
    if (kdiag_crit_on) crit_add({ts, 0, t->handle, waker, CRIT_WAKE, 0, 0});
}

void kdiag_freed(const RtThread* t) {
    // The render thread's record is gone: its successor (or a host thread) takes the place.
    if (D.render == t) {
        // A kept pointer would let copy_row read a dead record, or let a new thread at the same
        // address inherit the old one's waits.
        D.render = nullptr;
        memset(D.rw, 0, sizeof D.rw);
    }
}

// Called by the thread that presents, which thereby becomes the render thread. The recording
// advances on every call; the report is due only at multiples of 120, and the first of these
// merely opens a period. So with frames counted from 1, frame 120 resets the totals and frame 240
// logs the first lines.
void kern_sched_report(uint64_t frame) {
    PlatMutex* G = kern_lock();
    plat_mutex_lock(G);
    RtThread* self = kern_caller();
    if (self != D.render) {
        D.render = self;
        memset(D.rw, 0, sizeof D.rw);
    }
    if (!D.crit_parsed) crit_parse();
    crit_frame(frame);
    if (frame % REPORT_EVERY != 0) {
        plat_mutex_unlock(G);
        return;
    }
    const uint64_t now = plat_now_ns();
    const uint64_t period = D.last_report ? now - D.last_report : 0;
    const bool first = D.last_report == 0;
    D.last_report = now;

    RtThread* main = kern_main_record();
    Row rows[1 + ROWS_OTHER];
    int nrows = 0;
    WaitRec rtop[WAIT_LINES], mtop[WAIT_LINES];
    int nr = 0, nm = 0;
    uint64_t run_ns = 0, core_ns = 0;
    KernStats ks;
    // Every thread's current interval ends here, also when the period only starts: the time
    // before it belongs to no period.
    for (RtThread* t = kern_thread_list(); t; t = t->all) kern_account(t, t->st);
    if (!first) {
        if (D.render) copy_row(&rows[nrows++], D.render, main, period);
        // The busiest others, by run + core-wait + host time.
        RtThread* best[ROWS_OTHER];
        int nb = 0;
        for (RtThread* t = kern_thread_list(); t; t = t->all) {
            run_ns += t->st_ns[S_RUN];
            core_ns += t->st_ns[S_CORE];
            if (t == D.render) continue;
            // Insertion into a list kept in descending order. The new thread moves up past those
            // less busy than itself; equal ones keep list order. Ending at place 8 means it is not
            // among the eight busiest.
            int at = nb;
            while (at > 0 && busy_ns(best[at - 1]) < busy_ns(t)) at--;
            if (at >= ROWS_OTHER) continue;
            if (nb < ROWS_OTHER) nb++;
            // When the list is already full, nb stays 8 and the shift overwrites best[7], dropping
            // the least busy.
            for (int k = nb - 1; k > at; k--) best[k] = best[k - 1];
            best[at] = t;
        }
        for (int i = 0; i < nb; i++) copy_row(&rows[nrows++], best[i], main, period);
        nr = top_waits(D.rw, rtop);
        nm = main ? top_waits(D.mw, mtop) : 0;
    }
    // Done on the first report too, which is what discards the time before the first period.
    for (RtThread* t = kern_thread_list(); t; t = t->all) reset_thread(t);
    memset(D.rw, 0, sizeof D.rw);
    memset(D.mw, 0, sizeof D.mw);
    kern_stats_take(&ks);
    // Read while G is held, since D.render may change as soon as it is released.
    const bool host_render = D.render == nullptr;
    plat_mutex_unlock(G);
    if (first) return;

    const double secs = (double)period / 1e9;
    // Cores busy is the summed run time over the period: 5 s of run time in 2 s gives 2.50.
    rt_log("sched: frame %llu: %.2f s, cores busy %.2f of %d, core wait %.2f thread-s, preempt req %llu released %llu "
           "avg %.2f ms max %.2f ms, WaitSynchronization %llu calls %llu blocks, stale preempt %llu%s",
           (unsigned long long)frame, secs, period ? (double)run_ns / (double)period : 0, KERN_CORES,
           (double)core_ns / 1e9, (unsigned long long)ks.pre_req, (unsigned long long)ks.pre_n,
           ks.pre_n ? (double)ks.pre_ns / (double)ks.pre_n / 1e6 : 0, (double)ks.pre_max / 1e6,
           (unsigned long long)ks.wait_calls, (unsigned long long)ks.wait_blocks, (unsigned long long)ks.pre_stale,
           host_render ? " (render thread is not a guest thread)" : "");
    // From here on only local copies are used. G is free, so a thread's record may change or go
    // away while the lines are formatted.
    for (int i = 0; i < nrows; i++) {
        const Row& r = rows[i];
        char parts[256];
        int n = 0;
        // Starts at S_RUN, so "off" time is not shown. Eight short entries stay far below the 256
        // bytes, which matters because n grows by the length snprintf wanted, not by what it
        // stored.
        for (int s = S_RUN; s <= S_ADDR; s++)
            n += snprintf(parts + n, sizeof parts - (size_t)n, " %s %.0f%%", STATE_NAMES[s], pct(r.st_ns[s], period));
        char at[256];
        const char* what = r.main ? "main" : ldr_describe(r.entry, at, sizeof at);
        rt_log("sched: %s%#x p%d m%llx%s cpu %.0f%% blocks %llu preempted %llu (%s)", r.render ? "render " : "",
               r.handle, r.prio, (unsigned long long)r.mask, parts, r.cpu, (unsigned long long)r.nblk,
               (unsigned long long)r.npre, what);
        rt_log("sched:   %#x wake to run avg %.1f us max %.0f us (%llu), core grant to run avg %.1f us max %.0f us "
               "(%llu), sleep %llu asked avg %.1f us took avg %.1f us",
               r.handle, r.lw_n ? (double)r.lw_ns / (double)r.lw_n / 1e3 : 0, (double)r.lw_max / 1e3,
               (unsigned long long)r.lw_n, r.lg_n ? (double)r.lg_ns / (double)r.lg_n / 1e3 : 0,
               (double)r.lg_max / 1e3, (unsigned long long)r.lg_n, (unsigned long long)r.sl_n,
               r.sl_n ? (double)r.sl_req / (double)r.sl_n / 1e3 : 0, r.sl_n ? (double)r.sl_act / (double)r.sl_n / 1e3 : 0);
    }
    for (int k = 0; k < 2; k++) {
        const WaitRec* top = k ? mtop : rtop;
        const int n = k ? nm : nr;
        for (int i = 0; i < n; i++) {
            char waker[32] = "";
            if (top[i].waker) snprintf(waker, sizeof waker, ", woken by %#x", top[i].waker);
            rt_log("sched: %s wait %d: %s on %s%#llx%s: %.1f%%", k ? "main" : "render", i + 1,
                   STATE_NAMES[top[i].st], top[i].st == S_HOST ? "exe+" : "", (unsigned long long)top[i].obj, waker,
                   pct(top[i].ns, period));
        }
    }
}

// ---- core diagnostics ----

void kdiag_core_gate() {
    kdiag_core_on = cfg_bool("KEZ_CORE_DIAG");
    if (!kdiag_core_on) return;
    kern_host_track = 1;
    rt_log("core-diag: on (KEZ_CORE_DIAG)");
}

// Notes on the owner o that it was asked to give up its core: when, and whether it was in host
// code then. Clearing the host end and the sampled pc and lr keeps values of an earlier request
// out of this one.
void kdiag_kicked(RtThread* o) {
    o->dg_kick = plat_now_ns();
    o->dg_host_kick = __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED) > 0;
    __atomic_store_n(&o->dg_host_end, 0, __ATOMIC_RELAXED);
    o->dg_pc = o->dg_lr = 0;
}

// Hands the owner's request record to the thread that gets the core, where kdiag_wait_end reads
// it. It counts as preempted only if asked is set and a request time was noted.
void kdiag_released(RtThread* from, RtThread* to, int asked) {
    if (to)
        to->dg_rel = {from->dg_kick, __atomic_load_n(&from->dg_host_end, __ATOMIC_RELAXED), from->dg_pc, from->dg_lr,
                      from->dg_host_kick, asked && from->dg_kick, from->prio, from->handle};
    // Cleared even without a successor, so that a later voluntary release is not taken for an
    // answer to this request.
    from->dg_kick = 0;
    from->dg_host_kick = 0;
}

void kdiag_wait_begin(RtThread* t, int cls) {
    t->dg_since = plat_now_ns();
    t->dg_cls = cls;
    t->dg_sampled = 0;
    t->dg_tries = 0;
    // Otherwise a wait that ends without a kdiag_released would be explained by the release of an
    // earlier one.
    t->dg_rel = {};
}

void kdiag_wait_end(RtThread* t) {
    const uint64_t since = t->dg_since;
    // Zero marks that no wait is open, so a second end without a new begin does nothing.
    t->dg_since = 0;
    if (!since) return;
    const uint64_t now = plat_now_ns(), total = now - since;
    const DgRel& r = t->dg_rel;
    // After a request: the time before it, the owner's remaining host code, and the rest.
    uint64_t game = total, host = 0;
    // Example: the wait begins at 0, the request comes at 1 ms, host code ends at 4 and the core
    // arrives at 6. Then host is 3, game is 5 - 3 = 2, and the first 1 ms shows only in the total.
    // If the owner was in host code but no usable end was noted, all the time after the request
    // counts as host. Without a request inside the wait, all of it counts as game.
    if (r.pre && r.kick >= since && r.kick <= now) {
        const uint64_t after = now - r.kick;
        if (r.host) host = r.host_end > r.kick && r.host_end <= now ? r.host_end - r.kick : after;
        game = after - host;
    }
    // Each part is tested by itself, so 1.8 ms of game and 1.7 ms of host log nothing. The counter
    // comes last in the condition so that short waits do not use up the 400 lines.
    if ((game <= DG_LONG_NS && host <= DG_LONG_NS) || plat_inc32(&g_dg_lines) > DG_WAIT_LINES) return;
    char pc[256] = "-", lr[256] = "-";
    if (r.pc) ldr_describe(r.pc, pc, sizeof pc);
    if (r.lr) ldr_describe(r.lr, lr, sizeof lr);
    rt_log("core-diag: wait %.2f ms (game %.2f host %.2f): %#x p%d mask %llx; released by %#x p%d%s at %s lr %s",
           (double)total / 1e6, (double)game / 1e6, (double)host / 1e6, t->handle, t->prio,
           (unsigned long long)t->mask, r.h, r.prio, r.pre ? " (preempted)" : "", pc, lr);
}

// Takes one sample from the run's budget; once that is spent the answer stays 0.
int kdiag_sample_take() { return plat_inc32(&g_dg_samples) <= DG_SAMPLES; }

void kdiag_sample_failed(const DgSample* s, int last) {
    rt_log("core-diag: no sample of owner %#x p%d: it did not stop within 10 ms (waiter %#x p%d, %s, %.2f ms)%s",
           s->owner, s->owner_prio, s->waiter, s->waiter_prio, DG_CLASS[s->cls & 3], (double)s->waited_ns / 1e6,
           last ? "; no more tries in this wait" : "; trying again");
}

void kdiag_sample_log(const DgSample* s) {
    char mod[128] = "?";
    uintptr_t base = 0;
    // With no module found, base 0 makes the line print the absolute address after "?+".
    if (!plat_module_of((uintptr_t)s->rip, mod, sizeof mod, &base)) base = 0;
    char lr[256] = "-";
    if (s->lr) ldr_describe(s->lr, lr, sizeof lr);
    rt_log("core-diag: sample owner %#x p%d depth %d rip %s+%#llx, last svc %#x, guest lr %s (waiter %#x p%d, %s, "
           "%.2f ms)",
           s->owner, s->owner_prio, s->depth, mod, (unsigned long long)(s->rip - base), s->svc, lr, s->waiter,
           s->waiter_prio, DG_CLASS[s->cls & 3], (double)s->waited_ns / 1e6);
}
