// Crash reports. The hook runs in signal context on the crashing thread's alternate stack, after
// the fault, so it allocates nothing and waits on no lock that another thread or the crashed code
// may hold: the translated-function map and the loader's module table are only read, guest memory
// is checked with the platform's non-waiting readability test, lines go out through the raw
// logger (one write each, no stdio), and the process ends with _exit. Standard error is
// unbuffered, so nothing needs flushing, and a flush could wait for ever on the stdio lock of the
// crashed thread.
//
// The report writes what it can be sure of first (the fault, the guest registers) and walks
// stacks after: the host stack may be what went wrong. Each walk reads only memory checked
// readable, and runs guarded, so a fault inside it ends that part of the report with a note
// instead of the report.
//
// One report per process: the first crashing thread writes it; another thread that crashes
// meanwhile waits for that report to end the process (a few seconds at most, then exits itself),
// so the report is never cut off; a crash inside the report outside its walks ends the process
// at once.
#include "core/crash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/dispatch.h"
#include "core/game_host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"

namespace {

// Host thread id of the thread writing the report; 0 before the first crash.
volatile int32_t g_reporter;

// The game library holds the translated code: its frames are kept like the executable's. Set
// before main, so a crash in the library's own constructors keeps them too.
const int g_keep_game = (plat_crash_keep_module(GAME_HOST_LIBRARY), 0);

struct Line {
    char s[512];
    size_t n;
};

void add(Line* l, const char* fmt, ...) RT_PRINTF(2, 3);
void add(Line* l, const char* fmt, ...) {
    if (l->n >= sizeof l->s - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(l->s + l->n, sizeof l->s - l->n, fmt, ap);
    va_end(ap);
    if (w > 0) l->n += (size_t)w < sizeof l->s - l->n ? (size_t)w : sizeof l->s - 1 - l->n;
}

// Writes the line and starts it anew; a line that was cut still ends with its newline.
void put(Line* l) {
    if (l->n && l->s[l->n - 1] != '\n') {
        if (l->n >= sizeof l->s - 1) l->n = sizeof l->s - 2;
        l->s[l->n++] = '\n';
    }
    rt_log_raw(l->s, l->n);
    l->n = 0;
    l->s[0] = 0;
}

struct Described {
    char s[256];
};

Described describe(uint64_t guest) {
    Described d;
    ldr_describe(guest, d.s, sizeof d.s);
    return d;
}

void first_line(Line* l, const PlatCrash* c) {
    add(l, "FATAL: %s (%s, %s) at host %p (", c->what ? c->what : "?", c->signal ? c->signal : "?",
        c->code ? c->code : "?", (void*)(uintptr_t)c->rip);
    if (!c->module || c->module[0])
        add(l, "%s+%#llx)", c->module ? c->module : "kez-vantor", (unsigned long long)c->offset);
    else
        add(l, "outside every module)");
    if (c->access >= 0)
        add(l, ", %s address %#llx", c->access == 1 ? "writing" : c->access == 8 ? "executing" : "reading",
            (unsigned long long)c->addr);
    put(l);
    // A guest heap page that could not be committed faults as a segmentation fault later.
    uint64_t at = 0;
    if (const uint32_t err = plat_mem_lazy_failure(&at)) {
        add(l, "  memory: committing the guest memory at %#llx on first touch failed (OS error %u)",
            (unsigned long long)at, err);
        put(l);
    }
}

struct Part {
    Line* l;
    PlatCrash* c;
    const Cpu* cpu;
};

// Runs one walk of the report guarded: a fault inside it ends that part with a note.
void guarded(void (*walk)(void*), Part* p) {
    if (plat_crash_try(walk, p)) return;
    if (p->l->n) put(p->l);  // what the line had when the fault came
    add(p->l, "  (a fault in the report itself ended this part of it)");
    put(p->l);
}

void host_frames(void* arg) {
    Part* p = (Part*)arg;
    const int got = plat_crash_frames(p->c);
    const int n = got < 16 ? got : 16;
    for (int i = 0; i < n; i++) {
        add(p->l, "  host frame %2d: %s+%#llx", i, p->c->frame_module[i] ? p->c->frame_module[i] : "kez-vantor",
            (unsigned long long)p->c->frame_offset[i]);
        if (uint64_t f = rt_lifted_function(p->c->frames[i]))
            add(p->l, " in lifted function f_%llx", (unsigned long long)f);
        put(p->l);
    }
}

void guest_registers(Line* l, const Cpu* cpu) {
    if (!cpu) {
        add(l, "  not on a guest thread");
        put(l);
        return;
    }
    // Four registers a line; x28 to x30 share theirs with sp.
    for (int i = 0; i <= 30; i++) {
        add(l, "  x%-2d %016llx", i, (unsigned long long)cpu->x[i]);
        if (i % 4 == 3 && i < 28) put(l);
    }
    add(l, "  sp  %016llx", (unsigned long long)cpu->sp);
    put(l);
    add(l, "  pc  %016llx = %s  lr %s", (unsigned long long)cpu->pc, describe(cpu->pc).s, describe(cpu->x[30]).s);
    put(l);
}

void guest_frames(void* arg) {
    Part* p = (Part*)arg;
    uint64_t ret[CRASH_GUEST_FRAMES];
    const int n = crash_guest_frames(p->cpu->x[29], ret, CRASH_GUEST_FRAMES);
    for (int i = 0; i < n; i++) {
        add(p->l, "  guest frame %2d: %s", i, describe(ret[i]).s);
        put(p->l);
    }
}

}  // namespace

int crash_guest_frames(uint64_t fp, uint64_t* ret, int max) {
    if (!fp || fp % 8) return 0;
    int n = 0;
    while (n < max && plat_mem_readable_nowait((const void*)(uintptr_t)fp, 16)) {
        const uint64_t* rec = (const uint64_t*)(uintptr_t)fp;
        const uint64_t next = rec[0];
        ret[n++] = rec[1];
        if (next <= fp || next - fp >= CRASH_FRAME_GAP || next % 8) break;
        fp = next;
    }
    return n;
}

void crash_handler(PlatCrash* c) {
    (void)g_keep_game;
    const int32_t me = (int32_t)plat_thread_id();
    const int32_t was = plat_cas32(&g_reporter, me, 0);
    if (was == me) plat_crash_exit(71);  // a crash inside this thread's own report
    if (was != 0) {
        // Another thread is reporting and its report ends the process.
        for (int i = 0; i < 500; i++) plat_sleep_ms(10);
        plat_crash_exit(71);
    }
    Line l;
    l.n = 0;
    l.s[0] = 0;
    first_line(&l, c);
    // Translated code lies in the game library: a fault there (or in the executable) names its
    // translated function.
    const bool ours = !c->module || strcmp(c->module, GAME_HOST_LIBRARY) == 0;
    if (uint64_t f = ours ? rt_lifted_function(c->rip) : 0) {
        add(&l, "  in lifted function f_%llx = %s", (unsigned long long)f, describe(f).s);
        put(&l);
    }
    const Cpu* cpu = kern_cpu();
    guest_registers(&l, cpu);
    Part part = {&l, c, cpu};
    guarded(host_frames, &part);
    if (cpu) guarded(guest_frames, &part);
    kern_free_cores_note();
    plat_crash_exit(71);
}
