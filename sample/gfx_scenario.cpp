// The sample game's graphics scenario, translated code like the rest of the game: the bootstrap
// loader is reached through the main module's import slot, every NVN procedure through the
// address the game was given, each a branch that rt_dispatch turns into the runtime's entry.
#include "gfx_scenario.h"

#include <cstdio>
#include <cstring>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t PC = SCENARIO + 0x1A0;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// blr to a guest address with up to four integer arguments; x0 afterwards.
uint64_t branch(Cpu* c, uint64_t target, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    c->x[30] = PC + 4;
    c->pc = target;
    rt_dispatch(c);
    return c->x[0];
}

}  // namespace

uint64_t sample_gfx_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t at = base + GFX_ANSWERS_AT;
    GfxAnswers& a = guest<GfxAnswers>(at);
    memset(&a, 0, sizeof a);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    // The names live in the game's memory, as a game's string table does.
    for (uint32_t i = 0; i < GP_COUNT; i++) snprintf(a.names[i], sizeof a.names[i], "%s", GFX_PROC_NAMES[i]);
    snprintf(a.names[GP_COUNT], sizeof a.names[0], "%s", "nvnDeviceGetProcAddress");
    snprintf(a.names[GP_COUNT + 1], sizeof a.names[0], "%s", GFX_MISSING_NAME);

    // The first question, to the loader; the rest to nvnDeviceGetProcAddress.
    const uint64_t loader = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_GFX_SLOT_OFF);
    a.get_proc = branch(c, loader, addr(a.names[GP_COUNT]));
    if (!a.get_proc) return GFX_STEP_LOADER;
    a.submit_by_loader = branch(c, loader, addr(a.names[GP_SUBMIT]));
    for (uint32_t i = 0; i < GP_COUNT; i++) {
        a.procs[i] = branch(c, a.get_proc, addr(a.device), addr(a.names[i]));
        if (!a.procs[i]) return GFX_STEP_PROCS;
    }
    if (a.procs[GP_SUBMIT] != a.submit_by_loader) return GFX_STEP_SAME;
    a.missing = branch(c, a.get_proc, addr(a.device), addr(a.names[GP_COUNT + 1]));
    if (a.missing) return GFX_STEP_MISSING;

    // The device, in the game's heap.
    const uint64_t* p = a.procs;
    branch(c, p[GP_BUILDER_DEFAULTS], addr(&a.builder));
    branch(c, p[GP_BUILDER_FLAGS], addr(&a.builder), 0);
    a.init = (uint32_t)branch(c, p[GP_INITIALIZE], addr(a.device), addr(&a.builder)) & 0xff;
    if (a.init != 1 || memcmp(a.device, "DEV", 4) != 0) return GFX_STEP_INIT;
    branch(c, p[GP_DEPTH_MODE], addr(a.device), 1);
    for (int i = 0; i < 3; i++) {
        branch(c, p[GP_GET_INTEGER], addr(a.device), GFX_PROPS[i], addr(&a.props[i]));
        if (a.props[i] != GFX_PROP_VALUES[i]) return GFX_STEP_PROPS;
    }
    a.texture_handle = branch(c, p[GP_TEXTURE_HANDLE], addr(a.device), 0xFFFFF, 4095);
    a.sampler_handle = branch(c, p[GP_SAMPLER_HANDLE], addr(a.device), 0xFFFFFFFF);
    if (a.texture_handle != 0xFFFFFFFFull || a.sampler_handle != 0xFFFFFFFFFFF00000ull) return GFX_STEP_HANDLES;

    // The variant: a procedure the runtime lists but does not implement.
    if (which == SCN_GFX_ACQUIRE) branch(c, p[GP_ACQUIRE], 0, 0, 0);

    char line[160];
    const int n = snprintf(line, sizeof line, GFX_REPORT_PREFIX "properties %d %d %d, texture handle %#llx, sampler handle %#llx\n",
                           a.props[0], a.props[1], a.props[2], (unsigned long long)a.texture_handle,
                           (unsigned long long)a.sampler_handle);
    branch(c, p[GP_FINALIZE], addr(a.device));
    const uint64_t text = at + sizeof a;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)GFX_STEP_REPORT;
}
