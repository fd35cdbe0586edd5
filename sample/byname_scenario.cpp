// The sample game's scenario of SDK functions known by name only, translated code like the rest
// of the game: branches through the main module's import slots, which rt_dispatch turns into the
// runtime's overrides, with every argument in the game's heap.
#include "byname_scenario.h"

#include <cstdio>
#include <cstring>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    const uint64_t args[4] = {x0, x1, x2, x3};
    for (int i = 0; i < 4; ++i) c->x[i] = args[i];
    c->x[30] = SCENARIO + 0x2C0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_BYNAME_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

}  // namespace

uint64_t sample_byname_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + NAM_ANSWERS_AT;
    NamAnswers& a = guest<NamAnswers>(at);
    memset(&a, 0, sizeof a);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* x0 = a.x0;

    // nn::vi::SetLayerNextHdrAdjustableBezierMetadata(layer, metadata), the knee points in s0 to s2.
    for (int i = 0; i < 3; ++i) {
        c->v[i] = CpuV128{};
        memcpy(&c->v[i].s[0], &NAM_KNEE[i], 4);
        a.bezier[i] = NAM_KNEE[i];
    }
    x0[NAM_HDR_BEZIER] = sdk_call(c, NAM_HDR_BEZIER, addr(a.layer), addr(a.bezier));
    if (x0[NAM_HDR_BEZIER] != 0) return NAM_STEP_HDR;

    // nn::streamplay::GetRequiredMemorySize(1 guest).
    x0[NAM_STREAM_MEMORY] = sdk_call(c, NAM_STREAM_MEMORY, 1);
    if (x0[NAM_STREAM_MEMORY] != 4096) return NAM_STEP_STREAM;

    // filter.CheckProfanityWords(&result, words, 1): this in x0.
    memcpy(a.word, NAM_WORD, sizeof NAM_WORD);
    a.words[0] = addr(a.word);
    a.profanity = ~0u;
    x0[NAM_PROFANITY] = sdk_call(c, NAM_PROFANITY, addr(a.layer), addr(&a.profanity), addr(a.words), 1);
    if (x0[NAM_PROFANITY] != 0 || a.profanity != ~0u) return NAM_STEP_FILTER;

    const int n = snprintf(a.report, sizeof a.report,
                           NAM_REPORT_PREFIX "SetLayerNextHdrAdjustableBezierMetadata %#llx, GetRequiredMemorySize %#llx, "
                                             "CheckProfanityWords %#llx (result word untouched)\n",
                           (unsigned long long)x0[NAM_HDR_BEZIER], (unsigned long long)x0[NAM_STREAM_MEMORY],
                           (unsigned long long)x0[NAM_PROFANITY]);
    if (n <= 0 || (size_t)n >= sizeof a.report) return NAM_STEP_REPORT;
    c->x[0] = addr(a.report);
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, SCENARIO + 0x2BC);
    return c->x[0] == 0 ? 0 : (uint64_t)NAM_STEP_REPORT;
}
