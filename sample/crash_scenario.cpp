// The sample game's crash scenarios, translated code like the rest of the game: guest functions
// that keep x29 frame records on the guest stack as compiled ARM64 code does (stp x29, x30,
// [sp, #-16]!; mov x29, sp), a write to unmapped guest memory, two guest threads that make it at
// the same moment, and a recursion that never ends. Each ends the process through the runtime's
// crash report.
#include "crash_scenario.h"

#include "kern_scenario.h"
#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SCN_CRASH_SCENARIO;
// In the scenarios' heap: the two threads' meeting count and their guest stacks.
constexpr uint64_t GATE = 0x1F0000;
constexpr uint64_t STACKS = 0x180000;
constexpr uint64_t STACK_SIZE = 0x10000;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

// The helpers below are inlined, so that host return addresses and the faulting instruction lie
// inside the translated function itself, where the runtime's map of translated code finds them.
#define INLINE inline __attribute__((always_inline))

// bl to an address known at run time.
INLINE void call(Cpu* c, uint64_t target, uint64_t return_addr) {
    c->x[30] = return_addr;
    c->pc = target;
    rt_dispatch(c);
}

// stp x29, x30, [sp, #-16]!; mov x29, sp
INLINE void enter(Cpu* c) {
    c->sp -= 16;
    guest<uint64_t>(c->sp) = c->x[29];
    guest<uint64_t>(c->sp + 8) = c->x[30];
    c->x[29] = c->sp;
}

// ldp x29, x30, [sp], #16
INLINE void leave(Cpu* c) {
    c->x[29] = guest<uint64_t>(c->sp);
    c->x[30] = guest<uint64_t>(c->sp + 8);
    c->sp += 16;
}

// The chain from its start: the outermost record holds a frame pointer of 0, as a thread's first
// frame does.
INLINE void crash_chain(Cpu* c, uint64_t return_addr) {
    c->x[29] = 0;
    call(c, SCN_CRASH_OUTER, return_addr);
}

// A worker thread of SCN_CRASH_THREADS, started with the gate's address in x0.
uint32_t start_worker(Cpu* c, uint64_t base, int n) {
    c->x[1] = SCN_CRASH_WORKER;
    c->x[2] = base + GATE;
    c->x[3] = base + STACKS + STACK_SIZE * (uint64_t)(n + 1);
    c->x[4] = 44;
    c->x[5] = (uint64_t)(uint32_t)-2;
    if (svc(c, 0x08, SCENARIO + 0x90) != 0) return 1;
    c->x[0] = c->x[1];
    return svc(c, 0x09, SCENARIO + 0x94) != 0 ? 1 : 0;
}

// A real call every time: the compiler may not turn the recursion into a loop.
void (*volatile g_recurse)(Cpu*) = f_crash_recurse;

}  // namespace

void f_crash_outer(Cpu* c) {
    enter(c);
    call(c, SCN_CRASH_MIDDLE, SCN_CRASH_RET_OUTER);
    leave(c);
}

void f_crash_middle(Cpu* c) {
    enter(c);
    call(c, SCN_CRASH_INNER, SCN_CRASH_RET_MIDDLE);
    leave(c);
}

void f_crash_inner(Cpu* c) {
    enter(c);
    for (int n = 0; n <= 28; n++) c->x[n] = crash_scenario_x(n);
    // The registers are in the record before the store faults.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    *reinterpret_cast<volatile uint64_t*>(static_cast<uintptr_t>(SCN_CRASH_ADDR)) = c->x[0];
    leave(c);
}

// x0: the gate. Counts itself in, waits for the other thread, then crashes with it.
void f_crash_worker(Cpu* c) {
    const uint64_t gate = c->x[0];
    __atomic_fetch_add(&guest<uint32_t>(gate), 1u, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&guest<uint32_t>(gate), __ATOMIC_ACQUIRE) < 2) {
    }
    crash_chain(c, SCN_CRASH_WORKER + 0x20);
    svc(c, 0x0A, SCN_CRASH_WORKER + 0x24);
}

void f_crash_recurse(Cpu* c) {
    c->x[0]++;
    g_recurse(c);
    c->x[1]++;
}

// Code gone wrong: the stack pointer becomes a small number and the return reads through it.
// Naked, so that its unwind information keeps saying the return address lies at the stack
// pointer, as at any function's first instruction.
__attribute__((naked)) void f_crash_stack(Cpu*) {
    asm("movq %0, %%rsp\n\t"
        "ret" ::"i"(SCN_CRASH_STACK_SP));
}

namespace {

INLINE uint64_t scenario(Cpu* c, uint64_t base, uint32_t which) {
    switch (which) {
    case SCN_CRASH:
        crash_chain(c, SCN_CRASH_RET_SCENARIO);
        return 1;
    case SCN_CRASH_THREADS:
        guest<uint32_t>(base + GATE) = 0;
        if (start_worker(c, base, 0) || start_worker(c, base, 1)) return 1;
        // The crash ends the process; this thread only waits for it.
        for (int i = 0; i < 60000; i++) {
            c->x[0] = 1000000;
            svc(c, 0x0B, SCENARIO + 0x98);
        }
        return 2;
    case SCN_CRASH_RECURSE:
        call(c, SCN_CRASH_RECURSE_FN, SCENARIO + 0x9c);
        return 1;
    case SCN_CRASH_STACK:
        for (int n = 0; n <= 28; n++) c->x[n] = crash_scenario_x(n);
        c->x[29] = 0;
        call(c, SCN_CRASH_STACK_FN, SCN_CRASH_RET_STACK);
        return 1;
    case SCN_END_WAIT: {
        // Said through the debug string, then a minute of 1 ms sleeps.
        uint64_t n = 0;
        for (; SCN_END_WAIT_TEXT[n]; n++) guest<char>(base + GATE + 0x10 + n) = SCN_END_WAIT_TEXT[n];
        c->x[0] = base + GATE + 0x10;
        c->x[1] = n;
        if (svc(c, 0x27, SCENARIO + 0xa0) != 0) return 1;
        for (int i = 0; i < 60000; i++) {
            c->x[0] = 1000000;
            svc(c, 0x0B, SCENARIO + 0xa4);
        }
        return 2;
    }
    default:
        return 101;
    }
}

}  // namespace

void f_crash_scenario(Cpu* c) { c->x[0] = scenario(c, c->x[1], (uint32_t)c->x[0]); }
