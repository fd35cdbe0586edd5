// NVN2 extension entry points: the program builder, process-wide queue-builder, colour-space and
// HDR values, and the second-generation features the runtime accepts as no-ops or declines.
#pragma once

#include <cstddef>
#include <cstdint>

// What the program-builder procedures keep in the game's program-builder object.
struct ProgBuilder {
    uint64_t device;   // guest address of the NVNdevice
    uint64_t shaders;  // guest address of the game's NVNshaderData array
    int32_t count;     // entries of that array
    int32_t sample_shading;
    uint64_t hashes;   // guest address of the game's debug-data hashes
};
static_assert(sizeof(ProgBuilder) == 32 && offsetof(ProgBuilder, count) == 16 && offsetof(ProgBuilder, hashes) == 24);

// Size of an HDR content or display metadata block, copied whole and never interpreted.
inline constexpr size_t NVN2_HDR_BLOCK = 64;
// Viewport-swizzle entries looked at per call.
inline constexpr int NVN2_SWIZZLES_LOOKED_AT = 16;
