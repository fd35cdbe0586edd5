// The sample game's dynamic module, translated like the rest of the game: its DT_INIT, its
// constructor and the hook "main" imports weakly. And the "nro" scenarios, the game's side of
// nn::ro: the module and its NRR copied from the library into the heap (as the game reads them
// from its RomFS), registered, sized, loaded and used, with the refusals the host must answer
// with a result code instead of a fault.
#include <cstring>

#include "core/game_abi.h"
#include "kern_scenario.h"
#include "sample_nro.h"

#include "sample_nro.inc"

namespace {

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

void call(Cpu* c, uint64_t target, uint64_t return_addr) {
    c->x[30] = return_addr;
    c->pc = target;
    rt_dispatch(c);
}

constexpr uint64_t NRO_INIT = SAMPLE_NRO_BASE + 0x100;
constexpr uint64_t NRO_HOOK = SAMPLE_NRO_BASE + 0x300;
// Return addresses of the scenario's calls: inside the sdk's scenario function.
constexpr uint64_t CALL_AT = SAMPLE_SDK_BASE + 0x0580;

constexpr uint32_t NOT_REGISTERED = 0x216, NOT_NRO = 0x816;

// The scenario's places in the heap.
constexpr uint64_t IMAGE = 0x100000;          // the NRO as read from the RomFS
constexpr uint64_t PATCHED = 0x104000;        // one byte flipped: registered by no kept digest
constexpr uint64_t BAD_MAGIC = 0x108000;      // "NRO0" gone
constexpr uint64_t HUGE_SIZE = 0x10c000;      // its size field reaches past the heap
constexpr uint64_t NRR = 0x110000;
constexpr uint64_t NRR_BAD_MAGIC = 0x111000;
constexpr uint64_t NRR_BAD_OFFSET = 0x112000; // the digests' offset points past the heap
constexpr uint64_t NRR_70 = 0x113000;         // 70 digests
constexpr uint64_t MODULE = 0x118000;         // nn::ro::Module
constexpr uint64_t OUT = 0x118100;            // u64 outputs
constexpr uint64_t NAMES = 0x118200;
constexpr uint64_t INFO = 0x118400;           // nn::ro::RegistrationInfo
constexpr uint64_t BUFFER = 0x120000;

// Calls the nn::ro function through the sdk's import slot; x0 after it.
uint64_t ro(Cpu* c, int fn, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0, uint64_t x4 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    c->x[4] = x4;
    call(c, guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_RO_SLOTS_OFF + 8 * (uint64_t)fn), CALL_AT + 4 * (uint64_t)fn);
    return c->x[0];
}

void copy(uint64_t to, const uint8_t* from, uint64_t n) { memcpy(&guest<uint8_t>(to), from, n); }

uint64_t put_name(uint64_t at, const char* s) {
    memcpy(&guest<char>(at), s, strlen(s) + 1);
    return at;
}

// The NRR with the image's digest, then LoadModule with a Module record; 0 when both succeed.
uint64_t register_and_load(Cpu* c, uint64_t base) {
    copy(base + IMAGE, SAMPLE_NRO_BYTES, sizeof SAMPLE_NRO_BYTES);
    copy(base + NRR, SAMPLE_NRR_BYTES, sizeof SAMPLE_NRR_BYTES);
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, base + NRR) != 0) return 1;
    return ro(c, SAMPLE_RO_LOAD, base + MODULE, base + IMAGE, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) == 0 ? 0 : 2;
}

uint64_t nro(Cpu* c, uint64_t base) {
    const uint64_t heap_end = base + SCN_HEAP_SIZE;
    copy(base + IMAGE, SAMPLE_NRO_BYTES, sizeof SAMPLE_NRO_BYTES);
    copy(base + PATCHED, SAMPLE_NRO_BYTES, sizeof SAMPLE_NRO_BYTES);
    guest<uint8_t>(base + PATCHED + SAMPLE_NRO_PATCH_AT) ^= 1;
    copy(base + BAD_MAGIC, SAMPLE_NRO_BYTES, sizeof SAMPLE_NRO_BYTES);
    guest<uint8_t>(base + BAD_MAGIC + 0x13) = '1';
    copy(base + HUGE_SIZE, SAMPLE_NRO_BYTES, sizeof SAMPLE_NRO_BYTES);
    guest<uint32_t>(base + HUGE_SIZE + 0x18) = 0x7ffff000;
    copy(base + NRR, SAMPLE_NRR_BYTES, sizeof SAMPLE_NRR_BYTES);
    copy(base + NRR_BAD_MAGIC, SAMPLE_NRR_BYTES, sizeof SAMPLE_NRR_BYTES);
    guest<uint8_t>(base + NRR_BAD_MAGIC + 3) = '1';
    copy(base + NRR_BAD_OFFSET, SAMPLE_NRR_BYTES, sizeof SAMPLE_NRR_BYTES);
    guest<uint32_t>(base + NRR_BAD_OFFSET + SAMPLE_NRR_LIST_AT) = 0x7fff0000;
    // An NRR near the heap's end: its magic is readable, its hash-list descriptor is not.
    const uint64_t nrr_at_end = heap_end - 0x100;
    copy(nrr_at_end, SAMPLE_NRR_BYTES, 8);
    // 70 digests: the 64th and later are dropped, the patched image's among them.
    copy(base + NRR_70, SAMPLE_NRR_BYTES, SAMPLE_NRR_DIGESTS);
    guest<uint32_t>(base + NRR_70 + SAMPLE_NRR_LIST_AT + 4) = 70;
    for (uint64_t i = 0; i < 70; i++) memset(&guest<uint8_t>(base + NRR_70 + SAMPLE_NRR_DIGESTS + 32 * i), (int)(i + 1), 32);
    copy(base + NRR_70 + SAMPLE_NRR_DIGESTS + 32 * 63, SAMPLE_NRO_PATCHED_SHA256, 32);
    // An image near the heap's end: its header is not readable.
    const uint64_t image_at_end = heap_end - 0x20;
    memcpy(&guest<char>(image_at_end + 0x10), "NRO0", 4);
    guest<uint32_t>(base + MODULE + 12) = 0xfeedface;
    uint64_t& out = guest<uint64_t>(base + OUT);

    if (ro(c, SAMPLE_RO_INITIALIZE, 7) != 0) return 1;
    // Before any NRR, the image is not registered.
    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, base + IMAGE, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != NOT_REGISTERED)
        return 2;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, base + NRR_BAD_MAGIC) != NOT_REGISTERED) return 3;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, nrr_at_end) != NOT_REGISTERED) return 4;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, base + NRR_BAD_OFFSET) != NOT_REGISTERED) return 5;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, 0) != NOT_REGISTERED) return 6;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, base + NRR) != 0) return 7;
    if (ro(c, SAMPLE_RO_REGISTER, base + INFO, base + NRR_70) != 0) return 8;
    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, base + PATCHED, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != NOT_REGISTERED)
        return 9;

    out = 0;
    if (ro(c, SAMPLE_RO_BUFFER_SIZE, base + OUT, base + IMAGE) != 0 || out != SAMPLE_NRO_BSS_SIZE) return 10;
    if (ro(c, SAMPLE_RO_BUFFER_SIZE, 0, base + IMAGE) != 0) return 11;
    if (ro(c, SAMPLE_RO_BUFFER_SIZE, base + OUT, base + BAD_MAGIC) != NOT_NRO) return 12;
    if (ro(c, SAMPLE_RO_BUFFER_SIZE, base + OUT, image_at_end) != NOT_NRO) return 13;
    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, base + BAD_MAGIC, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != NOT_NRO)
        return 14;
    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, base + HUGE_SIZE, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != NOT_NRO)
        return 15;
    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, 0, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != NOT_NRO) return 16;
    if (guest<uint64_t>(base + MODULE) != 0) return 17;  // no refusal fills the record

    if (ro(c, SAMPLE_RO_LOAD, base + MODULE, base + IMAGE, base + BUFFER, SAMPLE_NRO_BSS_SIZE, 1) != 0) return 18;
    if (guest<uint64_t>(base + MODULE + 0) != SAMPLE_NRO_BASE || guest<uint32_t>(base + MODULE + 8) != 1 ||
        guest<uint32_t>(base + MODULE + 12) != 0xfeedface || guest<uint64_t>(base + MODULE + 16) != base + IMAGE ||
        guest<uint64_t>(base + MODULE + 24) != base + BUFFER)
        return 19;
    // DT_INIT ran the constructor once.
    if (guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_CTOR_COUNT_OFF) != 1 ||
        guest<uint32_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_CTOR_FLAG_OFF) != 2)
        return 20;
    // main's weak import now reaches the module's code.
    const uint64_t hook = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_HOOK_SLOT_OFF);
    if (hook != NRO_HOOK) return 21;
    c->x[0] = 5;
    call(c, hook, CALL_AT + 0x40);
    if (c->x[0] != 5 + SAMPLE_NRO_HOOK_ADD || guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_HOOK_COUNT_OFF) != 1)
        return 22;

    const uint64_t hook_name = put_name(base + NAMES, "sample_optional_hook");
    const uint64_t shadowed = put_name(base + NAMES + 0x40, "sample_main_result");
    const uint64_t missing = put_name(base + NAMES + 0x80, "sample_no_such_symbol");
    const uint64_t nn_main = put_name(base + NAMES + 0xc0, "nnMain");
    out = 0;
    if (ro(c, SAMPLE_RO_LOOKUP, base + OUT, hook_name) != 0 || out != NRO_HOOK) return 23;
    if (ro(c, SAMPLE_RO_LOOKUP, base + OUT, missing) != NOT_REGISTERED) return 24;
    if (ro(c, SAMPLE_RO_LOOKUP, base + OUT, 0) != NOT_REGISTERED) return 25;
    if (ro(c, SAMPLE_RO_LOOKUP, 0, nn_main) != 0) return 26;
    out = 0;
    if (ro(c, SAMPLE_RO_LOOKUP_MODULE, base + OUT, base + MODULE, hook_name) != 0 || out != NRO_HOOK) return 27;
    out = 0;
    if (ro(c, SAMPLE_RO_LOOKUP_MODULE, base + OUT, base + MODULE, shadowed) != NOT_REGISTERED || out != 0) return 28;
    if (ro(c, SAMPLE_RO_LOOKUP_MODULE, base + OUT, base + MODULE, nn_main) != NOT_REGISTERED) return 29;
    if (ro(c, SAMPLE_RO_UNREGISTER, base + INFO) != 0) return 30;
    // Finalize returns nothing: x0 stays.
    if (ro(c, SAMPLE_RO_FINALIZE, 0x5a5a) != 0x5a5a) return 31;
    return 0;
}

}  // namespace

// ---- the dynamic module ----

void f_nro_init(Cpu* c) {
    uint32_t& flag = guest<uint32_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_CTOR_FLAG_OFF);
    if (flag != 0) return;
    flag = 1;
    const uint64_t saved_lr = c->x[30];
    call(c, guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_INIT_ARRAY_OFF), NRO_INIT + 0x30);
    c->x[30] = saved_lr;
    flag = 2;
}

void f_nro_ctor(Cpu*) { guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_CTOR_COUNT_OFF) += 1; }

// x0 = sample_sdk_add(x0, 0x100), a tail call through the module's own import slot.
void f_sample_optional_hook(Cpu* c) {
    guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_HOOK_COUNT_OFF) += 1;
    c->x[1] = SAMPLE_NRO_HOOK_ADD;
    c->pc = guest<uint64_t>(SAMPLE_NRO_BASE + SAMPLE_NRO_IMPORT_SLOT_OFF);
    rt_dispatch(c);
}

uint64_t sample_nro_scenario(Cpu* c, uint64_t heap, uint32_t which) {
    switch (which) {
    case SCN_NRO: return nro(c, heap);
    case SCN_NRO_TWICE:
        if (uint64_t r = register_and_load(c, heap)) return r;
        ro(c, SAMPLE_RO_LOAD, heap + MODULE, heap + IMAGE, heap + BUFFER, SAMPLE_NRO_BSS_SIZE, 1);
        return 50;
    case SCN_NRO_UNLOAD:
        if (uint64_t r = register_and_load(c, heap)) return r;
        ro(c, SAMPLE_RO_UNLOAD, heap + MODULE);
        return 60;
    default: return 101;
    }
}
