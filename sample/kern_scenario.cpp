// The sample game's kernel scenarios, translated code like the rest of the game: guest threads
// made, started and ended through supervisor calls, state kept in the game's heap and changed
// with the atomic operations the guest's exclusive loads and stores become, waits as sleeps.
#include "kern_scenario.h"

#include <cstdlib>

#include "translated.h"

uint32_t sample_kern_scenario = [] {
    const char* v = getenv("KEZ_SAMPLE_SCENARIO");
    return v ? (uint32_t)strtoul(v, nullptr, 10) : 0u;
}();

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t WORKER = SAMPLE_SDK_BASE + 0x0600;
constexpr uint32_t CUR_THREAD = 0xFFFF8000u;

enum : uint32_t { W_PINGPONG = 1, W_CORE = 2, W_NOTHING = 3 };

// A worker's record in the heap: what it does.
struct WorkerRec {
    uint32_t kind;
    uint32_t tag;    // SCN_HANDOVER: its tag; SCN_CORES: its index
    uint32_t rounds;
    uint32_t partner;  // SCN_HANDOVER: the tag it alternates with, 0 for none
    uint64_t base;   // the heap holding the state
    uint64_t pad2;
};

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint32_t load(uint64_t addr) { return __atomic_load_n(&guest<uint32_t>(addr), __ATOMIC_ACQUIRE); }
uint32_t add(uint64_t addr, uint32_t v) { return __atomic_fetch_add(&guest<uint32_t>(addr), v, __ATOMIC_ACQ_REL); }

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

// The heap holding the scenarios' state; 0 when it cannot be had.
uint64_t heap(Cpu* c) {
    c->x[1] = SCN_HEAP_SIZE;
    if (svc(c, 0x01, SCENARIO + 0x10) != 0) return 0;
    return c->x[1];
}

void sleep_ns(Cpu* c, uint64_t ns, uint64_t pc) {
    c->x[0] = ns;
    svc(c, 0x0B, pc);
}

// Sleeps 1 ms at a time until the word reaches want; false after about a minute.
bool wait_for(Cpu* c, uint64_t addr, uint32_t want) {
    for (int i = 0; i < 60000; i++) {
        if (load(addr) >= want) return true;
        sleep_ns(c, 1000000, SCENARIO + 0x20);
    }
    return false;
}

// CreateThread of a worker; the result, with the handle in *h.
uint32_t create(Cpu* c, uint64_t base, uint32_t n, WorkerRec rec, int32_t prio, int32_t core, uint32_t* h) {
    const uint64_t at = base + SCN_WORKERS + 32 * n;
    rec.base = base;
    guest<WorkerRec>(at) = rec;
    c->x[1] = WORKER;
    c->x[2] = at;
    c->x[3] = base + SCN_STACKS + 0x4000 * (uint64_t)(n + 1);
    c->x[4] = (uint32_t)prio;
    c->x[5] = (uint32_t)core;
    const uint32_t r = (uint32_t)svc(c, 0x08, SCENARIO + 0x30);
    *h = (uint32_t)c->x[1];
    return r;
}

uint32_t call1(Cpu* c, uint32_t imm, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    return (uint32_t)svc(c, imm, SCENARIO + 0x40);
}

void note(uint64_t base, uint32_t tag) {
    uint32_t i = add(base + SCN_EV_COUNT, 1);
    if (i < SCN_EV_MAX) guest<uint32_t>(base + SCN_EV + 4 * (uint64_t)i) = tag;
}

uint64_t handover(Cpu* c, uint64_t base) {
    const uint32_t tags[3] = {SCN_TAG_A, SCN_TAG_B, SCN_TAG_C};
    const uint32_t partners[3] = {SCN_TAG_B, SCN_TAG_A, 0};
    const int32_t prios[3] = {44, 44, 50};
    uint32_t h[3];
    for (uint32_t i = 0; i < 3; i++)
        if (create(c, base, i, WorkerRec{W_PINGPONG, tags[i], SCN_HANDOVER_ROUNDS, partners[i], 0, 0}, prios[i], 2, &h[i]) != 0) return 1;
    // A holds core 2 before B comes, and B has run before C comes.
    if (call1(c, 0x09, h[0]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_TAG_A, 1)) return 2;
    if (call1(c, 0x09, h[1]) != 0 || !wait_for(c, base + SCN_FIRST + 4 * SCN_TAG_B, 1)) return 3;
    if (call1(c, 0x09, h[2]) != 0 || !wait_for(c, base + SCN_DONE, 3)) return 4;
    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 5;
    return 0;
}

uint64_t cores(Cpu* c, uint64_t base) {
    uint32_t h[6];
    for (uint32_t i = 0; i < 6; i++)
        if (create(c, base, i, WorkerRec{W_CORE, i, 0, 0, 0, 0}, 44, -2, &h[i]) != 0) return 1;
    for (uint32_t x : h)
        if (call1(c, 0x09, x) != 0) return 2;
    if (!wait_for(c, base + SCN_DONE, 6)) return 3;
    for (uint32_t x : h)
        if (call1(c, 0x16, x) != 0) return 4;
    return 0;
}

uint64_t refusals(Cpu* c, uint64_t base) {
    uint32_t* r = &guest<uint32_t>(base + SCN_RESULTS);
    uint32_t h = 0;
    const WorkerRec nothing{W_NOTHING, 0, 0, 0, 0, 0};
    r[SCN_R_PRIO_27] = create(c, base, 0, nothing, 27, -2, &h);
    r[SCN_R_PRIO_60] = create(c, base, 0, nothing, 60, -2, &h);
    r[SCN_R_CORE_6] = create(c, base, 0, nothing, 44, 6, &h);
    r[SCN_R_CORE_M4] = create(c, base, 0, nothing, 44, -4, &h);
    c->x[1] = 0;
    c->x[2] = 0;
    c->x[3] = base + SCN_STACKS + 0x4000;
    c->x[4] = 44;
    c->x[5] = (uint32_t)-2;
    r[SCN_R_NO_ENTRY] = (uint32_t)svc(c, 0x08, SCENARIO + 0x50);
    c->x[1] = WORKER;
    c->x[3] = 0;
    r[SCN_R_NO_STACK] = (uint32_t)svc(c, 0x08, SCENARIO + 0x54);
    r[SCN_R_CREATE] = create(c, base, 0, nothing, 59, -2, &h);
    if (r[SCN_R_CREATE] != 0) return 1;
    r[SCN_R_GET_MASK] = call1(c, 0x0E, 0, 0, h);
    r[SCN_R_IDEAL] = (uint32_t)c->x[1];
    r[SCN_R_MASK] = (uint32_t)c->x[2];
    r[SCN_R_SET_PRIO_60] = call1(c, 0x0D, h, 60);
    r[SCN_R_START_BAD] = call1(c, 0x09, 0);
    r[SCN_R_GET_PRIO] = call1(c, 0x0C, 0, h);
    r[SCN_R_PRIO] = (uint32_t)c->x[1];
    if (call1(c, 0x09, h) != 0 || !wait_for(c, base + SCN_DONE, 1)) return 2;
    r[SCN_R_CLOSE] = call1(c, 0x16, h);
    return 0;
}

uint64_t debug_text(Cpu* c, uint64_t base) {
    uint64_t n = 0;
    for (; SCN_DEBUG_TEXT[n]; n++) guest<char>(base + SCN_TEXT + n) = SCN_DEBUG_TEXT[n];
    c->x[0] = base + SCN_TEXT;
    c->x[1] = n;
    return svc(c, 0x27, SCENARIO + 0x60) == 0 ? 0 : 1;
}

}  // namespace

// A scenario: x0 its number; x0 0 when it went as planned.
void f_sample_kern_scenario(Cpu* c) {
    const uint32_t which = (uint32_t)c->x[0];
    const uint64_t base = heap(c);
    if (!base) {
        c->x[0] = 100;
        return;
    }
    for (uint64_t off = 0; off < SCN_WORKERS; off += 4) guest<uint32_t>(base + off) = 0;
    uint64_t r;
    switch (which) {
    case SCN_HANDOVER: r = handover(c, base); break;
    case SCN_CORES: r = cores(c, base); break;
    case SCN_REFUSALS: r = refusals(c, base); break;
    case SCN_DEBUG: r = debug_text(c, base); break;
    case SCN_EXIT:
        svc(c, 0x07, SCENARIO + 0x70);
        r = 0;
        break;
    default: r = 101;
    }
    c->x[0] = r;
}

// A worker thread: x0 its record. Ends with ExitThread.
void f_sample_kern_worker(Cpu* c) {
    const WorkerRec rec = guest<WorkerRec>(c->x[0]);
    const uint64_t base = rec.base;
    switch (rec.kind) {
    case W_PINGPONG:
        // Notes its tag and yields the core, round after round.
        // After its first round it keeps yielding until its partner has run once.
        for (uint32_t i = 0; i < rec.rounds; i++) {
            note(base, rec.tag);
            __atomic_store_n(&guest<uint32_t>(base + SCN_FIRST + 4 * (uint64_t)rec.tag), 1u, __ATOMIC_RELEASE);
            do {
                sleep_ns(c, 0, WORKER + 0x10);
            } while (i == 0 && rec.partner && !load(base + SCN_FIRST + 4 * (uint64_t)rec.partner));
        }
        break;
    case W_CORE:
        // Notes its core, then keeps it until all six have noted theirs.
        svc(c, 0x10, WORKER + 0x20);
        guest<uint32_t>(base + SCN_CORES_AT + 4 * (uint64_t)rec.tag) = (uint32_t)c->x[0];
        add(base + SCN_RECORDED, 1);
        while (load(base + SCN_RECORDED) < 6) {
        }
        break;
    default:
        break;
    }
    add(base + SCN_DONE, 1);
    svc(c, 0x0A, WORKER + 0x30);
}
