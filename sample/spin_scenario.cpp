// The spin scenarios (spin_scenario.h), translated code like the rest of the game.
#include "spin_scenario.h"

#include <initializer_list>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t SPINNER = SPIN_WORKER;
constexpr uint64_t BETTER = SAMPLE_SDK_BASE + 0x3A80;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

// The atomic increment reserves a slot, so both threads can note events without overwriting each
// other. The count goes up before the slot is filled and keeps rising past 15, so a reader has to
// clamp it and must not take a counted slot as already written.
void note(SpinState& s, uint32_t ev) {
    const uint32_t i = __atomic_fetch_add(&s.count, 1u, __ATOMIC_ACQ_REL);
    if (i < 15) __atomic_store_n(&s.ev[i], ev, __ATOMIC_RELEASE);
}

// The done count is raised first because the supervisor call ends the thread and nothing after it
// would run.
void finish(Cpu* c, SpinState& s, uint64_t pc) {
    __atomic_fetch_add(&s.done, 1u, __ATOMIC_ACQ_REL);
    svc(c, 0x0A, pc);
}

// Sleeps 1 ms at a time until the word reaches want; false after about a minute.
bool wait_for(Cpu* c, const uint32_t* word, uint32_t want) {
    for (int i = 0; i < 60000; i++) {
        if (__atomic_load_n(word, __ATOMIC_ACQUIRE) >= want) return true;
        c->x[0] = 1000000;
        svc(c, 0x0B, SCENARIO + 0x90);
    }
    return false;
}

uint32_t create(Cpu* c, uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t prio, int32_t core, uint32_t* h) {
    c->x[1] = entry;
    c->x[2] = arg;
    c->x[3] = stack_top;
    // Going through uint32_t zero-extends the value, so a negative priority or core leaves the
    // register's upper half clear.
    c->x[4] = (uint32_t)prio;
    c->x[5] = (uint32_t)core;
    const uint32_t r = (uint32_t)svc(c, 0x08, SCENARIO + 0x94);
    *h = (uint32_t)c->x[1];
    return r;
}

const char* ev_name(uint32_t ev) {
    switch (ev) {
    case SPIN_EV_START: return "start";
    case SPIN_EV_FLAG: return "flag";
    case SPIN_EV_DEADLINE: return "deadline";
    case SPIN_EV_BETTER: return "better";
    case SPIN_EV_PENDING: return "pending";
    case SPIN_EV_SYNCED: return "synced";
    default: return "?";
    }
}

}  // namespace

// The spinning thread: x0 its state. The loop is plain translated code: a load of the flag, and a
// look at the counter every 65,536 rounds.
void f_spin_worker(Cpu* c) {
    SpinState& s = guest<SpinState>(c->x[0]);
    // Both halfwords are volatile because they can change outside this code, so each round of the
    // loop must read them again.
    volatile uint16_t* disable = &guest<uint16_t>(c->tpidrro + 0x100);
    volatile uint16_t* pending = &guest<uint16_t>(c->tpidrro + 0x102);
    // Raised before the start event, which is what the main thread waits for before it starts the
    // better thread.
    if (s.variant) *disable = (uint16_t)(*disable + 1);
    note(s, SPIN_EV_START);
    uint32_t i = 0;
    bool seen = false;
    for (;;) {
        seen = s.variant ? *pending != 0 : __atomic_load_n(&s.flag, __ATOMIC_RELAXED) != 0;
        // The counter is read only when the low 16 bits of i wrap to zero, first at i = 65536.
        // Leaving through the deadline keeps seen false, which selects the event noted below.
        if (seen || ((++i & 0xFFFF) == 0 && rt_ticks() >= s.deadline)) break;
    }
    note(s, seen ? (s.variant ? SPIN_EV_PENDING : SPIN_EV_FLAG) : SPIN_EV_DEADLINE);
    // The variant comes through here after a deadline too, so the raised count is always lowered
    // again before the call.
    if (s.variant) {
        *disable = (uint16_t)(*disable - 1);
        svc(c, 0x36, SPINNER + 0x40);
        note(s, SPIN_EV_SYNCED);
    }
    finish(c, s, SPINNER + 0x50);
}

// The better thread: x0 the state.
void f_spin_better(Cpu* c) {
    SpinState& s = guest<SpinState>(c->x[0]);
    // Noted before the flag is raised, so "better" is logged ahead of the "flag" it leads to.
    note(s, SPIN_EV_BETTER);
    __atomic_store_n(&s.flag, 1u, __ATOMIC_RELEASE);
    finish(c, s, BETTER + 0x10);
}

uint64_t sample_spin_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t at = base + SPIN_STATE_AT;
    SpinState& s = guest<SpinState>(at);
    s = SpinState{};
    s.variant = which == SCN_SPIN_DISABLE;
    s.deadline = rt_ticks() + SPIN_DEADLINE_TICKS;
    uint32_t hs, hb;
    // The stacks grow down from 0x8000 and 0x10000 above the state, so the first one shares its 32
    // KiB with the state at the bottom.
    if (create(c, SPINNER, at, at + 0x8000, 59, 3, &hs) != 0) return 1;
    if (create(c, BETTER, at, at + 0x10000, 30, 3, &hb) != 0) return 2;
    c->x[0] = hs;
    if (svc(c, 0x09, SCENARIO + 0x98) != 0 || !wait_for(c, &s.count, 1)) return 3;
    c->x[0] = hb;
    if (svc(c, 0x09, SCENARIO + 0x9c) != 0 || !wait_for(c, &s.done, 2)) return 4;
    for (uint32_t h : {hs, hb}) {
        c->x[0] = h;
        if (svc(c, 0x16, SCENARIO + 0xa0) != 0) return 5;
    }
    // "sample: spin: start, better, flag"
    uint64_t n = 0;
    // Stops at 126 characters, leaving room for the newline and a final zero from the cleared
    // state.
    const auto put = [&](const char* t) {
        while (*t && n < sizeof s.text - 2) s.text[n++] = *t++;
    };
    put("sample: spin: ");
    const uint32_t count = s.count < 15 ? s.count : 15;
    for (uint32_t i = 0; i < count; i++) {
        if (i) put(", ");
        put(ev_name(s.ev[i]));
    }
    s.text[n++] = '\n';
    c->x[0] = at + __builtin_offsetof(SpinState, text);
    c->x[1] = n;
    return svc(c, 0x27, SCENARIO + 0xa4) == 0 ? 0 : 6;
}
