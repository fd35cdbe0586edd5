// Crash reports. So far only the report's first line: the fault and where it happened.
#include "crash.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

volatile int32_t g_reporting;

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

}  // namespace

void crash_handler(PlatCrash* c) {
    // Only the first crash reports; a second one (another thread, or during the report) just ends.
    if (plat_xchg32(&g_reporting, 1)) plat_exit(71);
    Line l;
    l.n = 0;
    l.s[0] = 0;
    add(&l, "FATAL: %s (%#x) at host %p (", c->what ? c->what : "?", c->code, (void*)(uintptr_t)c->rip);
    if (!c->module || c->module[0])
        add(&l, "%s+%#llx)", c->module ? c->module : "kez-vantor", (unsigned long long)c->offset);
    else
        add(&l, "outside every module)");
    if (c->access >= 0)
        add(&l, ", %s address %#llx", c->access == 1 ? "writing" : c->access == 8 ? "executing" : "reading",
            (unsigned long long)c->addr);
    // The newline always fits: add() keeps one byte free.
    l.s[l.n++] = '\n';
    rt_log_raw(l.s, l.n);
    plat_exit(71);
}
