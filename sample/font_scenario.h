// The sample game's font-engine scenario: its SDK defines seven methods of
// nn::fontll::ScalableFontEngine and its code calls them through the sdk module's
// procedure-linkage slots, which the loader binds to the runtime's observers. The game
// initialises an engine with a 64 KiB work buffer, asks for the buffer back, loads the standard
// shared font from its header on, sets a 24-pixel scale, and asks for, takes and releases the
// glyph of its A-button prompt. Its engine functions keep what they saw in the engine object.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_FONT = 130 };

// The methods in the order of their procedure-linkage slots, which follow the sdk's first two
// (nnMain and GetCurrentFiber).
enum : uint32_t {
    FNT_INITIALIZE,
    FNT_WORK_BUFFER,
    FNT_LOAD_FONT,
    FNT_SET_SCALE,
    FNT_CHECK_GLYPH,
    FNT_ACQUIRE_GLYPH,
    FNT_RELEASE_GLYPH,
    FNT_COUNT,
};
#define SAMPLE_FONT_SYM(off, fn, sym) sym,
inline constexpr const char* FNT_NAMES[] = {SAMPLE_SDK_FONT_FUNCTIONS(SAMPLE_FONT_SYM)};
#undef SAMPLE_FONT_SYM
#define SAMPLE_FONT_OFF(off, fn, sym) off,
inline constexpr uint64_t FNT_OFFS[] = {SAMPLE_SDK_FONT_FUNCTIONS(SAMPLE_FONT_OFF)};
#undef SAMPLE_FONT_OFF
inline constexpr uint64_t SAMPLE_SDK_FONT_PLT_OFF = SAMPLE_DATA_OFF + 0x2000 + 8 * 2;

// The engine object as the sample's engine functions keep it.
struct SampleFontEngine {
    uint64_t buffer;   // Initialize's buffer
    uint32_t size;     //   and size
    uint32_t pad;
    uint64_t font;     // LoadFont's data
    uint32_t scale;    // SetScale's first value
    uint32_t checks;   // runs of CheckGlyphExist
    uint32_t acquires; // runs of AcquireGlyphmap
    uint32_t releases; // runs of ReleasesGlyph
};

// What the scenario leaves in its heap, at FNT_ANSWERS_AT from the heap base.
inline constexpr uint64_t FNT_ANSWERS_AT = 0x190000;
struct FntAnswers {
    uint64_t x0[FNT_COUNT];
    SampleFontEngine engine;
    uint64_t font_start;     // the standard shared font's block (its header)
    uint64_t glyph;          // AcquireGlyphmap's answer
    uint8_t work[0x10000];   // the game's 64 KiB work buffer
};

enum : uint32_t {
    FNT_STEP_INIT = 1,   // the engine did not get a 512 KiB buffer of the host
    FNT_STEP_BUFFER,     // GetPointerToWorkBuffer did not give the game's own buffer
    FNT_STEP_LOAD,       // the engine did not see the font 8 bytes after the header
    FNT_STEP_SCALE,      // SetScale did not reach the engine
    FNT_STEP_CHECK,      // CheckGlyphExist did not answer 1 without the engine
    FNT_STEP_GLYPH,      // the glyph is missing or its header is not 34 x 24
    FNT_STEP_RELEASE,    // the pool glyph reached the engine's release
};

uint64_t sample_font_scenario(Cpu* c, uint64_t base);
