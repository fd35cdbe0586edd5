// Host fibers on mapped stacks with a guard page, switched by our own assembly routine
// (fiber_linux.S). The running fiber of each thread is thread-local; a fiber may go on on
// another thread, so nothing here keeps a thread-local address across a switch.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"

extern "C" void plat_fiber_swap(void** save_sp, void* to_sp);
extern "C" void plat_fiber_start();
extern "C" [[noreturn]] void plat_fiber_entry(PlatFiber* f);

namespace {

constexpr size_t PAGE = 4096;
constexpr uint32_t MXCSR_DEFAULT = 0x1F80;  // all exceptions masked, round to nearest
constexpr uint32_t FPCW_DEFAULT = 0x37F;    // x87: all exceptions masked, extended precision

thread_local PlatFiber* t_self;  // the thread as a fiber
thread_local PlatFiber* t_cur;   // the fiber running on this thread

}  // namespace

extern "C" void plat_fiber_entry(PlatFiber* f) {
    f->fn(f->arg);
    abort();  // a fiber's function never returns: there is nothing to return to
}

PlatFiber* plat_fiber_self() {
    if (t_self) return t_self;
    PlatFiber* f = (PlatFiber*)calloc(1, sizeof(PlatFiber));
    if (!f) return nullptr;
    t_self = f;
    t_cur = f;
    return f;
}

void plat_fiber_unself() {
    PlatFiber* f = t_self;
    t_self = nullptr;
    t_cur = nullptr;
    free(f);
}

PlatFiber* plat_fiber_new(size_t stack, void (*fn)(void*), void* arg) {
    PlatFiber* f = (PlatFiber*)calloc(1, sizeof(PlatFiber));
    if (!f) return nullptr;
    const size_t size = (stack + PAGE - 1) & ~(PAGE - 1);
    const size_t total = size + PAGE;
    void* m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) {
        free(f);
        return nullptr;
    }
    if (mprotect((char*)m + PAGE, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(m, total);
        free(f);
        return nullptr;
    }
    f->map = m;
    f->map_size = total;
    f->fn = fn;
    f->arg = arg;
    // The frame plat_fiber_swap pops: FP control, r15..r12, rbx, rbp, then the start routine,
    // and a zero above it where a caller's return address would be.
    uint64_t* top = (uint64_t*)((char*)m + total);
    uint64_t* sp = top - 9;
    sp[0] = (uint64_t)MXCSR_DEFAULT | (uint64_t)FPCW_DEFAULT << 32;
    sp[1] = 0;                   // r15
    sp[2] = 0;                   // r14
    sp[3] = 0;                   // r13
    sp[4] = (uint64_t)(uintptr_t)f;  // r12: the record, for the start routine
    sp[5] = 0;                   // rbx
    sp[6] = 0;                   // rbp
    sp[7] = (uint64_t)(uintptr_t)plat_fiber_start;
    sp[8] = 0;
    f->sp = sp;
    return f;
}

void plat_fiber_switch(PlatFiber* to) {
    PlatFiber* from = t_cur;
    if (!from || from == to) return;
    t_cur = to;
    // Past this call the code may run on another thread: no thread-local is touched after it.
    plat_fiber_swap(&from->sp, to->sp);
}

void plat_fiber_free(PlatFiber* f) {
    if (!f) return;
    if (f->map) munmap(f->map, f->map_size);
    free(f);
}
