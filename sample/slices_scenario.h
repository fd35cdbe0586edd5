// The sample game's many-draws scenario: three frames, each one recording a single pass of
// SLICES_DRAWS draws into a 64 x 64 RGBA8 target of its CPU-cached pool (a clear, then for every
// draw a vertex-buffer bind of one small flat-coloured triangle and the draw), submitted and
// waited for; after each frame the game reads the target back with ReadTexels. Each frame starts
// the triangles at another place and clears to another colour, so no frame's picture is another's.
// A pass of that size is the kind the replay may record on several threads from its second
// occurrence on; the pictures must not depend on it.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame_scenario.h"

enum : uint32_t {
    SCN_GFX_SLICES = 158,  // three frames of one pass of SLICES_DRAWS draws each, read back
};

inline constexpr uint32_t SLICES_FRAMES = 3;
inline constexpr uint32_t SLICES_DRAWS = 600;
inline constexpr uint32_t SLICES_SIZE = 64;  // the target's width and height
inline constexpr uint64_t SLICES_TARGET = 0x10000;    // the target's storage, in the pool
inline constexpr uint64_t SLICES_VERTICES = 0x14000;  // the triangles' vertices, in the pool
inline constexpr uint32_t SLICES_PICTURE = SLICES_SIZE * SLICES_SIZE * 4;

// A vertex: a position (RG32F) and a colour (RGBA8).
struct SlicesVertex {
    float pos[2];
    uint8_t rgba[4];
};
static_assert(sizeof(SlicesVertex) == 12);
static_assert(SLICES_VERTICES + SLICES_DRAWS * 3 * sizeof(SlicesVertex) <= FRAME_POOL_SIZE);
static_assert(SLICES_TARGET + SLICES_PICTURE <= SLICES_VERTICES);

// Triangle t of the set (0 <= t < SLICES_DRAWS): somewhere in the target, its corners about a
// third of the way round from each other at a fifth to a half of the target's width from its
// centre, of one colour. Draw i of frame f draws triangle (i + f * SLICES_FRAME_STEP) mod
// SLICES_DRAWS, so later draws cover earlier ones and each frame's order differs.
inline constexpr uint32_t SLICES_FRAME_STEP = 200;
inline void slices_triangle(uint32_t t, SlicesVertex v[3]) {
    uint32_t x = t * 2654435761u + 12345u;
    const auto next = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return (float)(x & 0xFFFF) / 65535.0f;  // 0 to 1
    };
    const float cx = next() * 1.8f - 0.9f, cy = next() * 1.8f - 0.9f, r = 0.4f + next() * 0.6f;
    const float a0 = next() * 6.2831853f;
    for (int k = 0; k < 3; k++) {
        const float a = a0 + (float)k * 2.0943951f + (next() - 0.5f) * 0.8f, d = r * (0.7f + 0.3f * next());
        v[k].pos[0] = cx + d * std::cos(a);
        v[k].pos[1] = cy + d * std::sin(a);
        v[k].rgba[0] = (uint8_t)(t * 53 + 17);
        v[k].rgba[1] = (uint8_t)(t * 101 + 90);
        v[k].rgba[2] = (uint8_t)(t * 151 + 30);
        v[k].rgba[3] = 255;
    }
}
inline uint32_t slices_draw_triangle(uint32_t frame, uint32_t draw) {
    return (draw + frame * SLICES_FRAME_STEP) % SLICES_DRAWS;
}
// The clear colour of frame f, in 8-bit steps.
inline void slices_clear(uint32_t frame, uint8_t rgba[4]) {
    rgba[0] = (uint8_t)(40 + 60 * frame), rgba[1] = 20, rgba[2] = (uint8_t)(200 - 50 * frame), rgba[3] = 255;
}

// The scenario's state, at FRAME_AT from the heap base. The frame's state comes first: the memory
// callback (the frame scenario's own) finds its procedures, pool and control memory there.
struct SlicesState {
    FrameState frame;
    alignas(64) uint8_t picture[SLICES_PICTURE];  // the last frame's target, read back
    uint32_t frames;
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    SLICES_STEP_PROCS = 261,  // a procedure was not found by name
    SLICES_STEP_OBJECTS,      // a device, pool, queue, sync, command buffer or the target failed to initialise
    SLICES_STEP_PROGRAMS,     // the shader set's programs were not all set up
    SLICES_STEP_HANDLE,       // EndRecording answered no handle
    SLICES_STEP_WAIT,         // SyncWait timed out or failed
    SLICES_STEP_REPORT,       // OutputDebugString failed
};

#define SLICES_REPORT_PREFIX "sample: nvn slices done: "

// Called after each frame's read-back with the frame's index (0 to 2) and its picture (rows from
// the top, SLICES_PICTURE bytes) when set: a test running the scenario in its own process keeps
// the pictures through it.
#define SLICES_FRAME_HOOK_SYMBOL "kez_sample_slices_frame_hook"
typedef void (*SlicesFrameHook)(uint32_t frame, const uint8_t* rgba);

uint64_t sample_slices_scenario(Cpu* c, uint64_t base);
