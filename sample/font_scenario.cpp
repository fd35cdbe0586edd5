// The sample game's font-engine scenario and the SDK's engine functions, translated code like the
// rest of the game: the engine is called through the sdk's procedure-linkage slots.
#include "font_scenario.h"

#include <cstring>

#include "display_scenario.h"
#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// Reads x0 afresh at each use, so a caller must finish with the engine before it stores its answer
// in x0.
SampleFontEngine& engine(Cpu* c) { return guest<SampleFontEngine>(c->x[0]); }

// Loads x0 to x4, points the link register at an address of its own for each slot (4 bytes apart),
// and jumps to whatever address the slot holds. The answer is whatever the callee leaves in x0; x5
// and up keep their old values.
uint64_t plt_call(Cpu* c, uint32_t which, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                  uint64_t x4 = 0) {
    const uint64_t args[5] = {x0, x1, x2, x3, x4};
    for (int i = 0; i < 5; ++i) c->x[i] = args[i];
    c->x[30] = SCENARIO + 0x240 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_FONT_PLT_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

// Copies byte by byte, so the address needs no 2-byte alignment.
uint16_t u16(uint64_t at) {
    uint16_t v;
    memcpy(&v, &guest<uint8_t>(at), 2);
    return v;
}

}  // namespace

void f_fontll_initialize(Cpu* c) {
    engine(c).buffer = c->x[1];
    engine(c).size = (uint32_t)c->x[2];
    c->x[0] = 0;
}
void f_fontll_work_buffer(Cpu* c) { c->x[0] = engine(c).buffer; }
void f_fontll_load_font(Cpu* c) {
    engine(c).font = c->x[2];
    c->x[0] = 0;
}
void f_fontll_set_scale(Cpu* c) {
    engine(c).scale = (uint32_t)c->x[1];
    c->x[0] = 0;
}
// Answers 0 and counts the run, which lets the scenario tell this function's answer from the 1 it
// expects with the count still at 0.
void f_fontll_check_glyph(Cpu* c) {
    engine(c).checks++;
    c->x[0] = 0;
}
void f_fontll_acquire_glyph(Cpu* c) {
    engine(c).acquires++;
    c->x[0] = 0;
}
void f_fontll_release_glyph(Cpu* c) { engine(c).releases++; }

uint64_t sample_font_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FNT_ANSWERS_AT;
    FntAnswers& a = guest<FntAnswers>(at);
    memset(&a, 0, sizeof a);
    // Gives the guest address of a member of the answers: its offset within the struct added to
    // the struct's own address.
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    const uint64_t e = addr(&a.engine);
    uint64_t* x0 = a.x0;

    x0[FNT_INITIALIZE] = plt_call(c, FNT_INITIALIZE, e, addr(a.work), sizeof a.work);
    // The work buffer passed in is 0x10000 bytes, so a size of 0x80000 and a different, non-null
    // buffer show that the arguments were replaced on the way to the engine.
    if (a.engine.size != 0x80000 || a.engine.buffer == addr(a.work) || a.engine.buffer == 0) return FNT_STEP_INIT;
    x0[FNT_WORK_BUFFER] = plt_call(c, FNT_WORK_BUFFER, e);
    if (x0[FNT_WORK_BUFFER] != addr(a.work)) return FNT_STEP_BUFFER;

    // The standard shared font from its block's start: the header, then the font.
    c->x[0] = 0;
    c->x[30] = SCENARIO + 0x238;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_DSP_SLOTS_OFF + 8 * (uint64_t)DSP_FONT_ADDRESS);
    rt_dispatch(c);
    // The address returned is that of the font itself; the header takes the 8 bytes before it. The
    // load gets the header's address, and the engine must then have seen that address plus 8.
    a.font_start = c->x[0] - 8;
    x0[FNT_LOAD_FONT] = plt_call(c, FNT_LOAD_FONT, e, 0, a.font_start, 64, 0);
    if (a.engine.font != a.font_start + 8) return FNT_STEP_LOAD;

    // 0x180000 is 24 * 0x10000, that is 24 with 16 fraction bits.
    x0[FNT_SET_SCALE] = plt_call(c, FNT_SET_SCALE, e, 0x180000, 0x180000, 0, 0);
    if (a.engine.scale != 0x180000) return FNT_STEP_SCALE;
    x0[FNT_CHECK_GLYPH] = plt_call(c, FNT_CHECK_GLYPH, e, 0xE0A0);
    if (x0[FNT_CHECK_GLYPH] != 1 || a.engine.checks != 0) return FNT_STEP_CHECK;
    a.glyph = x0[FNT_ACQUIRE_GLYPH] = plt_call(c, FNT_ACQUIRE_GLYPH, e, 0xE0A0, 7);
    // The null test comes first because the other checks read through the pointer. The size
    // expected at offset 8 is 34 * 24 + 40 = 856, and the 7 at offset 38 is the third argument of
    // the call above.
    if (!a.glyph || a.engine.acquires != 0 || guest<uint32_t>(a.glyph + 8) != 34 * 24 + 40 || u16(a.glyph + 14) != 18 ||
        u16(a.glyph + 16) != 34 || u16(a.glyph + 30) != 24 || u16(a.glyph + 38) != 7)
        return FNT_STEP_GLYPH;
    plt_call(c, FNT_RELEASE_GLYPH, e, a.glyph);
    if (a.engine.releases != 0) return FNT_STEP_RELEASE;
    return 0;
}
