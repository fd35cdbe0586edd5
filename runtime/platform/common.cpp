// Portable parts of the platform layer: the recursive lock, one-time initialisation and events,
// built only on the layer's own mutex, condition variable and clock; the arguments the hardware
// watch refuses; the choice of temperature; what the desktop's opener takes.
#include "platform/platform.h"

#include <cstring>

#include "platform/shell_internal.h"

// One lock and condition shared by every PlatOnce slow path.
static PlatMutex once_lock;
static PlatCond once_done;

void plat_rmutex_lock(PlatRMutex* m) {
    uint32_t me = plat_thread_id();
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == me) {
        m->depth++;
        return;
    }
    plat_mutex_lock(&m->m);
    __atomic_store_n(&m->owner, me, __ATOMIC_RELAXED);
    m->depth = 1;
}

void plat_rmutex_unlock(PlatRMutex* m) {
    if (--m->depth == 0) {
        __atomic_store_n(&m->owner, 0u, __ATOMIC_RELAXED);
        plat_mutex_unlock(&m->m);
    }
}

void plat_once(PlatOnce* o, void (*fn)(void*), void* arg) {
    if (__atomic_load_n(&o->state, __ATOMIC_ACQUIRE) == 2) return;
    if (plat_cas32(&o->state, 1, 0) == 0) {
        fn(arg);
        plat_mutex_lock(&once_lock);
        __atomic_store_n(&o->state, 2, __ATOMIC_RELEASE);
        plat_cond_broadcast(&once_done);
        plat_mutex_unlock(&once_lock);
        return;
    }
    plat_mutex_lock(&once_lock);
    while (__atomic_load_n(&o->state, __ATOMIC_ACQUIRE) != 2) plat_cond_wait(&once_done, &once_lock);
    plat_mutex_unlock(&once_lock);
}

void plat_event_init(PlatEvent* e, int manual, int initially_set) {
    plat_mutex_init(&e->m);
    plat_cond_init(&e->c);
    e->set = initially_set ? 1 : 0;
    e->manual = manual ? 1 : 0;
}

void plat_event_set(PlatEvent* e) {
    plat_mutex_lock(&e->m);
    e->set = 1;
    if (e->manual)
        plat_cond_broadcast(&e->c);
    else
        plat_cond_signal(&e->c);
    plat_mutex_unlock(&e->m);
}

void plat_event_wait(PlatEvent* e) {
    plat_mutex_lock(&e->m);
    while (!e->set) plat_cond_wait(&e->c, &e->m);
    if (!e->manual) e->set = 0;
    plat_mutex_unlock(&e->m);
}

int plat_event_wait_ns(PlatEvent* e, uint64_t ns) {
    plat_mutex_lock(&e->m);
    if (!e->set) {
        uint64_t start = plat_now_ns();
        // A deadline past the clock's range is no deadline.
        bool forever = ns > UINT64_MAX - start;
        while (forever && !e->set) plat_cond_wait(&e->c, &e->m);
        uint64_t deadline = start + ns;
        while (!e->set) {
            uint64_t now = plat_now_ns();
            if (now >= deadline) break;
            plat_cond_wait_ns(&e->c, &e->m, deadline - now);
        }
    }
    int got = e->set;
    if (got && !e->manual) e->set = 0;
    plat_mutex_unlock(&e->m);
    return got;
}

const char* plat_hw_watch_refusal(const uint64_t* addr, const int* len, int n) {
    if (n < 1 || n > 4) return "count";
    for (int i = 0; i < n; i++) {
        if (len[i] != 1 && len[i] != 2 && len[i] != 4 && len[i] != 8) return "length";
        if (addr[i] % (uint64_t)len[i]) return "alignment";
    }
    return nullptr;
}

// ---- machine load ----

double plat_load_pick_temp(const double* celsius, int n) {
    double best = -1;
    bool any = false;
    for (int i = 0; i < n; i++) {
        if (!(celsius[i] < 150.0)) continue;  // also drops NaN
        if (!any || celsius[i] > best) best = celsius[i];
        any = true;
    }
    return any ? best : -1;
}

// ---- the desktop's opener ----

static int (*open_seam)(const char* target);

void plat_open_seam(int (*fn)(const char* target)) { __atomic_store_n(&open_seam, fn, __ATOMIC_RELEASE); }

// Control characters and the double quote are never passed on: the shell hands the address to
// the browser's command line, where a quote would end it and a line break start another.
static bool plain_text(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p; p++)
        if (*p < 0x20 || *p == 0x7F || *p == '"') return false;
    return true;
}

static int open_target(const char* target, int folder) {
    int (*seam)(const char*) = __atomic_load_n(&open_seam, __ATOMIC_ACQUIRE);
    return seam ? seam(target) : plat_shell_open(target, folder);
}

int plat_open_url(const char* url) {
    // An address from outside (the release feed) opens a web page and nothing else: no file,
    // no other scheme, nothing the opener could read as an option.
    if (!url || strncmp(url, "https://", 8) != 0 || !plain_text(url)) return PLAT_OPEN_REFUSED;
    const char host = url[8];
    if (!host || host == '/' || host == '?' || host == '#' || host == ' ') return PLAT_OPEN_REFUSED;
    return open_target(url, 0);
}

int plat_open_folder(const char* dir) {
    if (!dir || !plat_path_absolute(dir) || !plain_text(dir)) return PLAT_OPEN_REFUSED;
    return open_target(dir, 1);
}
