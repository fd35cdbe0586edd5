// The sample game's scenario of SDK functions the runtime knows by qualified name only: through
// import slots of its main module, each in a mangling that no row of the override table spells,
// the game sets its layer's next HDR metadata, asks stream play how much memory it needs and has
// the profanity filter check a word. The loader binds them by name; the game keeps the answers in
// its heap and logs them with OutputDebugString.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_BY_NAME = 170 };

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_BYNAME_IMPORTS(X)                                                                                      \
    X(NAM_HDR_BEZIER,                                                                                                 \
      "_ZN2nn2vi39SetLayerNextHdrAdjustableBezierMetadataEPNS0_5LayerERKNS0_27HdrAdjustableBezierMetadataE")       \
    X(NAM_STREAM_MEMORY, "_ZN2nn10streamplay21GetRequiredMemorySizeEi")                                               \
    X(NAM_PROFANITY, "_ZNK2nn3ngc15ProfanityFilter19CheckProfanityWordsEPjPKPKcm")

#define SAMPLE_BYNAME_ID(id, sym) id,
enum : uint32_t { SAMPLE_BYNAME_IMPORTS(SAMPLE_BYNAME_ID) NAM_IMPORT_COUNT };
#undef SAMPLE_BYNAME_ID

#define SAMPLE_BYNAME_SYM(id, sym) sym,
inline constexpr const char* NAM_IMPORT_NAMES[] = {SAMPLE_BYNAME_IMPORTS(SAMPLE_BYNAME_SYM)};
#undef SAMPLE_BYNAME_SYM

// The import slots (u64 each, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_BYNAME_SLOTS_OFF = SAMPLE_DATA_OFF + 0xE000;

// What the scenario leaves in its heap, at NAM_ANSWERS_AT from the heap base.
inline constexpr uint64_t NAM_ANSWERS_AT = 0x1B0000;
struct NamAnswers {
    uint64_t x0[NAM_IMPORT_COUNT];  // x0 after each call
    uint8_t layer[64];              // the layer the metadata is for
    float bezier[16];               // the metadata record
    uint32_t profanity;             // CheckProfanityWords' result word, set to all ones first
    uint64_t words[1];              // the word list: one text
    char word[8];
    char report[160];
};

// The metadata call's float arguments (s0 to s2) and the word checked.
inline constexpr float NAM_KNEE[3] = {1.0f, 0.5f, 0.25f};
#define NAM_WORD "kez"

// The steps whose failure the scenario returns.
enum : uint32_t {
    NAM_STEP_HDR = 1,  // the metadata call did not answer 0
    NAM_STEP_STREAM,   // stream play did not ask for 4096 bytes
    NAM_STEP_FILTER,   // the filter did not answer 0 or wrote its result word
    NAM_STEP_REPORT,   // OutputDebugString failed
};

// The line the scenario writes: the prefix, then "<function> <x0>" for each call, then a newline.
#define NAM_REPORT_PREFIX "sample: by name: "

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_byname_scenario(Cpu* c, uint64_t base);
