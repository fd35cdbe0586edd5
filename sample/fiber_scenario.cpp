// The fiber scenarios (fiber_scenario.h), translated code like the rest of the game: every SDK
// call is a branch through the sdk module's import slot, which the loader bound to the runtime.
#include "fiber_scenario.h"

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t BODY = SAMPLE_SDK_BASE + 0x3B00;
constexpr uint64_t THREAD = SAMPLE_SDK_BASE + 0x3B80;
constexpr uint32_t CUR_THREAD = 0xFFFF8000u;
constexpr int FIBERS = 8;
constexpr uint64_t FIBER_STACK = 0x4000;

// What a fiber's function does, by the kind in its argument record.
enum : uint32_t {
    K_A = 1,      // notes A1, asks for the current fiber, switches to F2, notes A2, returns F2
    K_B,          // notes B1, switches to F1, notes B2, returns 0
    K_C,          // notes its thread, C1, switches to F4; resumed: notes its thread, C2, returns 0
    K_D,          // notes D1, returns 0
    K_E,          // notes E1, returns 0
    K_INIT_SELF,  // initializes itself
    K_FIN_SELF,   // finalizes itself
    K_HOLD,       // says it runs, then sleeps for ever
    K_RET_BAD,    // returns an address that is no fiber
    K_EXIT,       // notes X1 and ends its thread with ExitThread
};

// Events, named by two letters in the log line.
enum : uint32_t { M0 = 1, M1, M2, M3, M4, M5, A1, A2, B1, B2, C1, C2, D1, E1, W1, W2, X1 };
constexpr const char* NAMES[] = {"?",  "M0", "M1", "M2", "M3", "M4", "M5", "A1", "A2",
                                 "B1", "B2", "C1", "C2", "D1", "E1", "W1", "W2", "X1"};

struct FiberArg {
    uint32_t kind;
    uint32_t pad;
    uint64_t state;  // the FiberState
};

struct FiberState {
    uint8_t fiber[FIBERS][64];  // the SDK's FiberType objects
    FiberArg arg[FIBERS];
    uint32_t count;
    uint32_t ev[63];
    uint64_t current[4];  // GetCurrentFiber: in F1, on the main thread before and after
    uint64_t ids[3];      // thread ids: F3 before and after it moved, the second thread's
    uint64_t main_id;
    uint32_t holding;       // K_HOLD runs
    uint32_t done;          // the second thread finished
    uint32_t thread_fiber;  // the fiber the second thread switches to
    uint32_t waited;        // a thread handle to wait for
    char text[256];
};

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                  uint64_t x4 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    c->x[4] = x4;
    c->x[5] = 0;
    c->x[30] = SCENARIO + 0xc0 + 4 * which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_FIBER_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

uint64_t fiber_at(uint64_t state, int i) { return state + (uint64_t)i * 64; }

void note(FiberState& s, uint32_t ev) {
    const uint32_t i = __atomic_fetch_add(&s.count, 1u, __ATOMIC_ACQ_REL);
    if (i < 63) s.ev[i] = ev;
}

uint64_t thread_id(Cpu* c) {
    c->x[1] = CUR_THREAD;
    svc(c, 0x25, SCENARIO + 0xe0);
    return c->x[1];
}

void sleep_ms(Cpu* c, uint64_t ms) {
    c->x[0] = ms * 1000000;
    svc(c, 0x0B, SCENARIO + 0xe4);
}

bool wait_for(Cpu* c, const uint32_t* word, uint32_t want) {
    for (int i = 0; i < 60000; i++) {
        if (__atomic_load_n(word, __ATOMIC_ACQUIRE) >= want) return true;
        sleep_ms(c, 1);
    }
    return false;
}

// InitializeFiber of fiber i with a function of that kind and a 16 KiB stack.
void init(Cpu* c, uint64_t base, uint64_t state, int i, uint32_t kind) {
    FiberState& s = guest<FiberState>(state);
    s.arg[i] = FiberArg{kind, 0, state};
    const uint64_t arg = state + __builtin_offsetof(FiberState, arg) + sizeof(FiberArg) * (uint64_t)i;
    const uint64_t stack = base + FIB_STATE_AT + 0x10000 + FIBER_STACK * (uint64_t)i;
    sdk_call(c, FIB_INIT, fiber_at(state, i), BODY, arg, stack, FIBER_STACK);
}

// The second thread: switches to F3, which the main thread left, and notes the way back.
uint64_t start_second(Cpu* c, uint64_t base, uint64_t state, uint32_t* h) {
    c->x[1] = THREAD;
    c->x[2] = state;
    c->x[3] = base + FIB_STATE_AT + 0x40000;
    c->x[4] = 44;
    c->x[5] = (uint32_t)-2;
    if (svc(c, 0x08, SCENARIO + 0xe8) != 0) return 1;
    *h = (uint32_t)c->x[1];
    c->x[0] = *h;
    return svc(c, 0x09, SCENARIO + 0xec);
}

uint64_t fibers(Cpu* c, uint64_t base, uint64_t state) {
    FiberState& s = guest<FiberState>(state);
    s.main_id = thread_id(c);
    for (int i = 0; i < 4; i++) init(c, base, state, i, (uint32_t)(K_A + i));

    // Two fibers and back; the first returns the second, which returns 0.
    note(s, M0);
    s.current[1] = sdk_call(c, FIB_CURRENT);
    sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
    note(s, M1);
    s.current[2] = sdk_call(c, FIB_CURRENT);
    if (s.current[0] != fiber_at(state, 0) || s.current[1] != 0 || s.current[2] != 0) return 1;

    // F3 is left on this thread and resumed by the second one.
    sdk_call(c, FIB_SWITCH, fiber_at(state, 2));
    note(s, M2);
    uint32_t h = 0;
    if (start_second(c, base, state, &h) != 0) return 2;
    if (!wait_for(c, &s.done, 1)) return 3;
    note(s, M3);
    c->x[0] = h;
    if (svc(c, 0x16, SCENARIO + 0xf0) != 0) return 4;
    if (s.ids[0] != s.main_id || s.ids[1] != s.ids[2] || s.ids[1] == s.main_id) return 5;

    // A finished fiber initialized again runs afresh.
    init(c, base, state, 0, K_E);
    sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
    note(s, M4);

    // ExitThread on a fiber ends the second thread; the fiber it left can be finalized.
    init(c, base, state, 4, K_EXIT);
    s.thread_fiber = 4;
    if (start_second(c, base, state, &h) != 0) return 6;
    s.waited = h;
    c->x[1] = state + __builtin_offsetof(FiberState, waited);
    c->x[2] = 1;
    c->x[3] = ~0ull;
    if (svc(c, 0x18, SCENARIO + 0xf8) != 0) return 7;
    note(s, M5);
    c->x[0] = h;
    if (svc(c, 0x16, SCENARIO + 0xfc) != 0) return 8;
    for (int i = 0; i < 5; i++) sdk_call(c, FIB_FINALIZE, fiber_at(state, i));
    return 0;
}

uint64_t fatal_case(Cpu* c, uint64_t base, uint64_t state, uint32_t which) {
    FiberState& s = guest<FiberState>(state);
    switch (which) {
    case SCN_FIBER_INIT_RUNNING:
        init(c, base, state, 0, K_INIT_SELF);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        return 1;
    case SCN_FIBER_SWITCH_FINISHED:
        init(c, base, state, 0, K_D);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        return 1;
    case SCN_FIBER_SWITCH_RUNNING: {
        // The second thread switches to F3, which holds on; then this thread switches to it too.
        init(c, base, state, 2, K_HOLD);
        uint32_t h = 0;
        if (start_second(c, base, state, &h) != 0 || !wait_for(c, &s.holding, 1)) return 2;
        sdk_call(c, FIB_SWITCH, fiber_at(state, 2));
        return 1;
    }
    case SCN_FIBER_RETURNS_OTHER:
        init(c, base, state, 0, K_RET_BAD);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        return 1;
    case SCN_FIBER_SWITCH_UNKNOWN:
        sdk_call(c, FIB_SWITCH, fiber_at(state, 7));
        return 1;
    case SCN_FIBER_FINALIZE_RUNNING:
        init(c, base, state, 0, K_FIN_SELF);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        return 1;
    case SCN_FIBER_FINALIZE_UNKNOWN:
        sdk_call(c, FIB_FINALIZE, fiber_at(state, 7));
        return 1;
    default: return 101;
    }
}

}  // namespace

// A fiber's function: x0 its FiberArg; x0 the fiber to go on with, 0 for the thread's own.
void f_fiber_body(Cpu* c) {
    const FiberArg a = guest<FiberArg>(c->x[0]);
    const uint64_t state = a.state;
    FiberState& s = guest<FiberState>(state);
    uint64_t next = 0;
    switch (a.kind) {
    case K_A:
        note(s, A1);
        s.current[0] = sdk_call(c, FIB_CURRENT);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 1));
        note(s, A2);
        next = fiber_at(state, 1);
        break;
    case K_B:
        note(s, B1);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 0));
        note(s, B2);
        break;
    case K_C:
        s.ids[0] = thread_id(c);
        note(s, C1);
        sdk_call(c, FIB_SWITCH, fiber_at(state, 3));
        s.ids[1] = thread_id(c);
        note(s, C2);
        break;
    case K_D: note(s, D1); break;
    case K_E: note(s, E1); break;
    case K_INIT_SELF: sdk_call(c, FIB_INIT, fiber_at(state, 0), BODY, 0, 0, 0); break;
    case K_FIN_SELF: sdk_call(c, FIB_FINALIZE, fiber_at(state, 0)); break;
    case K_HOLD:
        __atomic_store_n(&s.holding, 1u, __ATOMIC_RELEASE);
        for (;;) sleep_ms(c, 100);
    case K_RET_BAD: next = state + 0x1234; break;
    case K_EXIT:
        note(s, X1);
        svc(c, 0x0A, BODY + 0x40);
        break;
    default: break;
    }
    c->x[0] = next;
}

// The second thread of the scenarios: x0 the state. Ends with ExitThread.
void f_fiber_thread(Cpu* c) {
    const uint64_t state = c->x[0];
    FiberState& s = guest<FiberState>(state);
    note(s, W1);
    s.ids[2] = thread_id(c);
    sdk_call(c, FIB_SWITCH, fiber_at(state, (int)s.thread_fiber));
    note(s, W2);
    __atomic_store_n(&s.done, 1u, __ATOMIC_RELEASE);
    svc(c, 0x0A, THREAD + 0x40);
}

uint64_t sample_fiber_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t state = base + FIB_STATE_AT;
    FiberState& s = guest<FiberState>(state);
    s = FiberState{};
    s.thread_fiber = 2;
    if (which != SCN_FIBERS) return fatal_case(c, base, state, which);
    const uint64_t r = fibers(c, base, state);
    if (r) return r;
    // "sample: fibers: M0 A1 B1 A2 B2 M1 ..."
    uint64_t n = 0;
    const auto put = [&](const char* t) {
        while (*t && n < sizeof s.text - 2) s.text[n++] = *t++;
    };
    put("sample: fibers:");
    const uint32_t count = s.count < 63 ? s.count : 63;
    for (uint32_t i = 0; i < count; i++) {
        put(" ");
        put(s.ev[i] < sizeof NAMES / sizeof NAMES[0] ? NAMES[s.ev[i]] : "?");
    }
    s.text[n++] = '\n';
    c->x[0] = state + __builtin_offsetof(FiberState, text);
    c->x[1] = n;
    return svc(c, 0x27, SCENARIO + 0xf4) == 0 ? 0 : 6;
}
