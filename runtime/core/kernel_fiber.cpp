// Guest fibers: the SDK's fiber functions, replaced by host functions that run each guest fiber
// on a host fiber of its own (with its own register record), in the kernel's half for fibers.
//
// Lock order: the fiber table's reader-writer lock guards the table only; it is never held with
// the kernel lock, nor across a switch. A fiber's fields other than `running` belong to whichever
// thread runs it or switches to it; `running` (set by compare-and-swap) keeps two threads from
// running one fiber. A fiber left by one thread may be resumed by another: code after a switch
// reads its thread anew (kern_self) and keeps nothing of the old one.
#include <cstdlib>
#include <cstring>

#include "core/host.h"
#include "core/kernel.h"
#include "core/game_host.h"
#include "base/log.h"

namespace {

constexpr int MAX_FIBERS = 1024;
constexpr size_t FIBER_HOST_STACK = 256ull << 20;

enum : int { F_NEW = 0, F_STARTED = 1, F_DONE = 2 };

}  // namespace

struct KernFiber {
    uint64_t addr;  // the SDK's FiberType
    uint64_t func, arg, stack, size;
    Cpu* cpu;        // its own registers, 64-byte aligned
    PlatFiber* host;
    int state;
    volatile int running;
};

namespace {

struct Fibers {
    PlatMutex lock;
    KernFiber* f[MAX_FIBERS];
};
Fibers FT;

KernFiber* lookup(uint64_t addr) {
    KernFiber* r = nullptr;
    plat_mutex_lock_shared(&FT.lock);
    for (int i = 0; i < MAX_FIBERS && !r; i++)
        if (FT.f[i] && FT.f[i]->addr == addr) r = FT.f[i];
    plat_mutex_unlock_shared(&FT.lock);
    return r;
}

void fiber_main(void* p);

// On arrival in a context, on whatever thread that is now: the fiber that was left may run
// elsewhere from now on, and an ExitThread made on a fiber ends the thread here.
void arrived(RtThread* t) {
    if (KernFiber* l = t->leaving) {
        t->leaving = nullptr;
        __atomic_store_n(&l->running, 0, __ATOMIC_RELEASE);
    }
    kern_exit_if_pending(t);
}

// Switches the calling thread to fiber `to`, or to its own context when null.
void fiber_switch_to(KernFiber* to) {
    RtThread* t = kern_self();
    if (!t->base_fiber) {
        t->base_fiber = plat_fiber_self();
        if (!t->base_fiber) rt_fatal("kernel: cannot make the thread a fiber");
    }
    Cpu* from = t->cur;
    Cpu* dest_cpu = &t->cpu;
    PlatFiber* dest = t->base_fiber;
    if (to) {
        if (to->state == F_DONE) rt_fatal("SwitchToFiber(%#llx): the fiber has finished", (unsigned long long)to->addr);
        int idle = 0;
        if (!__atomic_compare_exchange_n(&to->running, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            rt_fatal("SwitchToFiber(%#llx): the fiber is running", (unsigned long long)to->addr);
        if (to->state == F_NEW) {
            to->cpu->sp = (to->stack + to->size) & ~15ull;
            to->state = F_STARTED;
        }
        dest_cpu = to->cpu;
        dest = to->host;
    }
    if (dest_cpu != from) {
        dest_cpu->tpidr = from->tpidr;
        dest_cpu->tpidrro = from->tpidrro;
        dest_cpu->fpcr = from->fpcr;
        dest_cpu->fpsr = from->fpsr;
    }
    dest_cpu->excl_addr = CPU_NO_EXCL;
    dest_cpu->thread = t;
    t->leaving = t->fiber;
    t->fiber = to;
    t->cur = dest_cpu;
    const int depth = t->host_depth;
    plat_fiber_switch(dest);
    // Back, perhaps on another thread.
    t = kern_self();
    t->host_depth = depth;
    rt_fpcr_sync(t->cur);
    arrived(t);
}

// The body of every guest fiber's host fiber.
void fiber_main(void* p) {
    KernFiber* f = (KernFiber*)p;
    RtThread* t = kern_self();
    rt_fpcr_sync(t->cur);
    arrived(t);
    t->host_depth = 0;
    const uint64_t next = rt_call(f->cpu, f->func, 1, f->arg);
    f->state = F_DONE;
    KernFiber* n = nullptr;
    if (next && !(n = lookup(next)))
        rt_fatal("fiber %#llx returned %#llx, which is not an initialized fiber", (unsigned long long)f->addr,
                 (unsigned long long)next);
    fiber_switch_to(n);
    rt_fatal("fiber %#llx resumed after it finished", (unsigned long long)f->addr);
}

}  // namespace

// nn::os::InitializeFiber(FiberType*, FiberType* (*)(void*), void*, void*, unsigned long, int)
void kern_fiber_initialize(Cpu* c) {
    const uint64_t addr = c->x[0];
    KernFiber* f = nullptr;
    PlatFiber* old = nullptr;
    plat_mutex_lock(&FT.lock);
    int slot = -1;
    for (int i = 0; i < MAX_FIBERS; i++) {
        if (FT.f[i] && FT.f[i]->addr == addr) f = FT.f[i];
        if (!FT.f[i] && slot < 0) slot = i;
    }
    if (f) {
        if (__atomic_load_n(&f->running, __ATOMIC_ACQUIRE)) {
            plat_mutex_unlock(&FT.lock);
            rt_fatal("InitializeFiber(%#llx): the fiber is running", (unsigned long long)addr);
        }
        old = f->host;
    } else {
        f = (KernFiber*)calloc(1, sizeof(KernFiber));
        Cpu* cpu = (Cpu*)plat_aligned_alloc(sizeof(Cpu), 64);
        if (!f || !cpu) {
            plat_mutex_unlock(&FT.lock);
            rt_fatal("kernel: fiber allocation");
        }
        if (slot < 0) {
            plat_mutex_unlock(&FT.lock);
            rt_fatal("kernel: more than %d fibers", MAX_FIBERS);
        }
        f->cpu = cpu;
        FT.f[slot] = f;
    }
    memset((void*)f->cpu, 0, sizeof(Cpu));
    f->cpu->excl_addr = CPU_NO_EXCL;
    f->addr = addr;
    f->func = c->x[1];
    f->arg = c->x[2];
    f->stack = c->x[3];
    f->size = c->x[4];
    f->state = F_NEW;
    f->running = 0;
    f->host = plat_fiber_new(FIBER_HOST_STACK, fiber_main, f);
    plat_mutex_unlock(&FT.lock);
    plat_fiber_free(old);
    if (!f->host) rt_fatal("kernel: cannot create a host fiber");
}

// nn::os::FinalizeFiber(FiberType*)
void kern_fiber_finalize(Cpu* c) {
    const uint64_t addr = c->x[0];
    KernFiber* f = nullptr;
    plat_mutex_lock(&FT.lock);
    for (int i = 0; i < MAX_FIBERS && !f; i++) {
        if (!FT.f[i] || FT.f[i]->addr != addr) continue;
        f = FT.f[i];
        if (__atomic_load_n(&f->running, __ATOMIC_ACQUIRE)) {
            plat_mutex_unlock(&FT.lock);
            rt_fatal("FinalizeFiber(%#llx): the fiber is running", (unsigned long long)addr);
        }
        FT.f[i] = nullptr;
    }
    plat_mutex_unlock(&FT.lock);
    if (!f) rt_fatal("FinalizeFiber(%#llx): not an initialized fiber", (unsigned long long)addr);
    plat_fiber_free(f->host);
    plat_aligned_free(f->cpu);
    free(f);
}

// nn::os::SwitchToFiber(FiberType*)
void kern_fiber_switch(Cpu* c) {
    const uint64_t addr = c->x[0];
    RtThread* t = kern_self();
    if (!t) rt_fatal("SwitchToFiber on a host thread");
    KernFiber* to = lookup(addr);
    if (!to) rt_fatal("SwitchToFiber(%#llx): not an initialized fiber", (unsigned long long)addr);
    if (to == t->fiber) return;
    fiber_switch_to(to);
}

// nn::os::GetCurrentFiber()
void kern_fiber_current(Cpu* c) {
    RtThread* t = kern_self();
    c->x[0] = t && t->fiber ? t->fiber->addr : 0;
}

void kern_fiber_exit(RtThread* t) {
    t->exit_pending = 1;
    t->leaving = t->fiber;
    t->fiber = nullptr;
    t->cur = &t->cpu;
    plat_fiber_switch(t->base_fiber);
    rt_fatal("kernel: ExitThread on a fiber came back");
}

RT_OVERRIDE("_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", kern_fiber_initialize);
RT_OVERRIDE("_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", kern_fiber_finalize);
RT_OVERRIDE("_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", kern_fiber_switch);
RT_OVERRIDE("_ZN2nn2os15GetCurrentFiberEv", kern_fiber_current);
