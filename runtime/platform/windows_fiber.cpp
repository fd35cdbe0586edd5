// Host fibers on reserved stacks with a guard page below them, switched by our own assembly routine
// (fiber_windows.S) rather than the system's fibers: a fiber keeps its own MXCSR and x87 control
// word whatever the thread does meanwhile, its record has the stack the rest of the layer knows,
// and a switch makes no system call. Guest fibers reserve 256 MiB of stack each, so on Windows the
// stack is committed as it grows, through the system's guard page below the committed part. Wine
// does not grow a stack that way (it commits its own stacks whole and only moves the guard), and
// commits cost it nothing until touched: there the whole stack is committed at once. The running
// fiber of each thread is thread-local; a fiber may go on on another thread, so nothing here keeps
// a thread-local address across a switch.
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/windows_internal.h"

extern "C" void plat_fiber_swap(void** save_sp, void* to_sp);
extern "C" void plat_fiber_start();
extern "C" [[noreturn]] void plat_fiber_entry(PlatFiber* f);
extern "C" EXCEPTION_DISPOSITION plat_fiber_seh(EXCEPTION_RECORD* rec, void* frame, CONTEXT* ctx, void* dispatch);

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t FIRST_COMMIT = 64u << 10;
constexpr uint32_t MXCSR_DEFAULT = 0x1F80;  // all exceptions masked, round to nearest
constexpr uint32_t FPCW_DEFAULT = 0x27F;    // the system's default: all masked, double precision

thread_local PlatFiber* t_self;  // the thread as a fiber
thread_local PlatFiber* t_cur;   // the fiber running on this thread

// The first frame plat_fiber_swap pops for a new fiber (its layout in fiber_windows.S).
struct FirstFrame {
    uint32_t mxcsr, fpcw;
    uint8_t xmm[160];
    uint64_t deallocation, stack_limit, stack_base;
    uint64_t r15, r14, r13, r12, rdi, rsi, rbx, rbp;
    uint64_t start;  // plat_fiber_start
    uint64_t none;   // where its caller's return address would be: the end of every walk
    uint64_t pad;    // keeps the saved xmm registers 16-byte aligned
};
static_assert(sizeof(FirstFrame) == 280);

}  // namespace

extern "C" void plat_fiber_entry(PlatFiber* f) {
    f->fn(f->arg);
    abort();  // a fiber's function never returns: there is nothing to return to
}

extern "C" EXCEPTION_DISPOSITION plat_fiber_seh(EXCEPTION_RECORD* rec, void*, CONTEXT* ctx, void*) {
    if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    EXCEPTION_POINTERS ep = {rec, ctx};
    UnhandledExceptionFilter(&ep);
    TerminateProcess(GetCurrentProcess(), rec->ExceptionCode);
    return ExceptionContinueSearch;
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
    size_t size = (stack + 0xFFFF) & ~(size_t)0xFFFF;
    if (size < 2 * FIRST_COMMIT + WINDOWS_STACK_GUARANTEE) size = 2 * FIRST_COMMIT + WINDOWS_STACK_GUARANTEE;
    // The page below the stack is never committed: a guard that stops a run past the end.
    const size_t total = size + PAGE;
    char* m = (char*)VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS);
    char* top = m + total;
    // Below the committed part one guard page: hit, it grows the stack or, near the bottom,
    // raises the stack overflow with the guaranteed room left for the handlers. Wine raises it
    // only for a guard that hits above that room (see plat_fault_thread_init).
    static const bool whole = plat_is_wine();
    char* limit = whole ? m + 3 * PAGE + WINDOWS_STACK_GUARANTEE : top - FIRST_COMMIT;
    DWORD old;
    char* from = whole ? m + PAGE : limit - PAGE;
    if (!m || !VirtualAlloc(from, (size_t)(top - from), MEM_COMMIT, PAGE_READWRITE) ||
        !VirtualProtect(limit - PAGE, PAGE, PAGE_READWRITE | PAGE_GUARD, &old)) {
        if (m) VirtualFree(m, 0, MEM_RELEASE);
        free(f);
        return nullptr;
    }
    f->map = m;
    f->map_size = total;
    f->fn = fn;
    f->arg = arg;
    FirstFrame* fr = (FirstFrame*)(top - sizeof(FirstFrame));
    *fr = FirstFrame{};
    fr->mxcsr = MXCSR_DEFAULT;
    fr->fpcw = FPCW_DEFAULT;
    fr->deallocation = (uint64_t)(uintptr_t)m;
    fr->stack_limit = (uint64_t)(uintptr_t)limit;
    fr->stack_base = (uint64_t)(uintptr_t)top;
    fr->r12 = (uint64_t)(uintptr_t)f;
    fr->start = (uint64_t)(uintptr_t)plat_fiber_start;
    f->sp = fr;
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
    if (f->map) VirtualFree(f->map, 0, MEM_RELEASE);
    free(f);
}
