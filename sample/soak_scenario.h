// The sample game's soak scenario: on either back end the game runs 130 frames of 10
// submissions each on its main thread and presents each frame through a window of three
// textures, two active. Its memory callback adds command memory as it runs out; at the start of
// each frame the game adds the same control memory again, so the runtime releases the copies of
// the previous frame's recordings; the
// deferred texture binds read an array the game changes every frame; and the first render target
// is initialised again at frame 2, so the runtime's copy of its old state is dropped once the
// submissions have moved past it.
#pragma once

#include <cstdint>

#include "frame_scenario.h"

enum : uint32_t {
    SCN_GFX_SOAK = 157,  // 130 frames of 10 submissions, each frame presented
};

#define SAMPLE_SOAK_PROCS(X)                                 \
    X(SP_WB_DEFAULTS, "nvnWindowBuilderSetDefaults")         \
    X(SP_WB_DEVICE, "nvnWindowBuilderSetDevice")             \
    X(SP_WB_TEXTURES, "nvnWindowBuilderSetTextures")         \
    X(SP_WB_ACTIVE, "nvnWindowBuilderSetNumActiveTextures")  \
    X(SP_WIN_INIT, "nvnWindowInitialize")                    \
    X(SP_WIN_ACQUIRE, "nvnWindowAcquireTexture")             \
    X(SP_PRESENT, "nvnQueuePresentTexture")

#define SAMPLE_SOAK_ID(id, name) id,
enum : uint32_t { SAMPLE_SOAK_PROCS(SAMPLE_SOAK_ID) SP_COUNT };
#undef SAMPLE_SOAK_ID

inline constexpr uint32_t SOAK_FRAMES = 130;
inline constexpr uint32_t SOAK_SUBMITS_PER_FRAME = 10;
inline constexpr uint32_t SOAK_TEXTURES = 3;
inline constexpr uint32_t SOAK_ACTIVE = 2;
inline constexpr uint32_t SOAK_REINIT_FRAME = 2;  // the first render target is initialised again here

// The soak's state, at FRAME_AT from the heap base. The frame's state comes first: the memory
// callback (the frame scenario's own) finds its procedures, pool and control memory there.
struct SoakState {
    FrameState frame;
    uint64_t procs[SP_COUNT];
    char names[SP_COUNT][48];
    uint32_t submits, presents;
    int32_t index;
    uint32_t wait_result;
    alignas(64) uint8_t textures[SOAK_TEXTURES][128];
    alignas(64) uint8_t window[160], window_builder[64], window_sync[64];
    uint64_t texture_list[SOAK_TEXTURES];
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    SOAK_STEP_PROCS = 241,  // a procedure was not found by name
    SOAK_STEP_OBJECTS,      // a device, pool, queue, event, sync, texture or window failed to initialise
    SOAK_STEP_ACQUIRE,      // AcquireTexture answered other than 0, or an image outside the active ones
    SOAK_STEP_HANDLE,       // EndRecording answered no handle
    SOAK_STEP_WAIT,         // SyncWait answered neither already signalled nor condition satisfied
    SOAK_STEP_MEMORY,       // a frame's effects are not in the game's memory
    SOAK_STEP_CALLBACK,     // the memory callback did not add command memory again as it ran out
    SOAK_STEP_REPORT,       // OutputDebugString failed
};

#define SOAK_REPORT_PREFIX "sample: nvn soak done: "

// Called after each present with the frames presented so far (1 to 130) when set: a test running
// the soak in its own process reads the runtime's counters through it.
#define SOAK_FRAME_HOOK_SYMBOL "kez_sample_soak_frame_hook"
typedef void (*SoakFrameHook)(uint32_t frames);

uint64_t sample_soak_scenario(Cpu* c, uint64_t base);
