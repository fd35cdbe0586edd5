// The sample game's graphics scenario: the game asks the bootstrap loader, through an import slot
// of its main module, for nvnDeviceGetProcAddress, then asks that procedure for the others by
// name and keeps their addresses in a function table of its own, as a game does; it initialises
// a device in its heap, reads properties and handles, and reports them. Its variant calls a
// procedure that the runtime does not implement, which stops the process.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t {
    SCN_GFX_DEVICE = 150,   // device, properties and handles through procedures asked for by name
    SCN_GFX_ACQUIRE = 151,  // the same, then nvnQueueAcquireTexture: a fatal stop
};

// The SDK function the scenario imports.
inline constexpr const char GFX_BOOTSTRAP_NAME[] = "nvnBootstrapLoader";
// Its import slot (u64, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_GFX_SLOT_OFF = SAMPLE_DATA_OFF + 0xC800;
// The import slot of memcpy, which the frame scenario copies texture storage with.
inline constexpr uint64_t SAMPLE_MAIN_MEMCPY_SLOT_OFF = SAMPLE_DATA_OFF + 0xC808;

// The procedures the game asks for, in the order of its function table.
#define SAMPLE_GFX_PROCS(X)                                           \
    X(GP_BUILDER_DEFAULTS, "nvnDeviceBuilderSetDefaults")             \
    X(GP_BUILDER_FLAGS, "nvnDeviceBuilderSetFlags")                   \
    X(GP_INITIALIZE, "nvnDeviceInitialize")                           \
    X(GP_GET_INTEGER, "nvnDeviceGetInteger")                          \
    X(GP_TEXTURE_HANDLE, "nvnDeviceGetTextureHandle")                 \
    X(GP_SAMPLER_HANDLE, "nvnDeviceGetSeparateSamplerHandle")         \
    X(GP_DEPTH_MODE, "nvnDeviceSetDepthMode")                         \
    X(GP_FINALIZE, "nvnDeviceFinalize")                               \
    X(GP_SUBMIT, "nvnQueueSubmitCommands")                            \
    X(GP_ACQUIRE, "nvnQueueAcquireTexture")

#define SAMPLE_GFX_ID(id, name) id,
enum : uint32_t { SAMPLE_GFX_PROCS(SAMPLE_GFX_ID) GP_COUNT };
#undef SAMPLE_GFX_ID

#define SAMPLE_GFX_NAME(id, name) name,
inline constexpr const char* GFX_PROC_NAMES[] = {SAMPLE_GFX_PROCS(SAMPLE_GFX_NAME)};
#undef SAMPLE_GFX_NAME

// A name the runtime does not know: the game gets 0 for it.
inline constexpr const char GFX_MISSING_NAME[] = "nvnDeviceGetNothing";

// The device properties the game reads, and what it expects.
inline constexpr uint32_t GFX_PROPS[3] = {0x00, 0x19, 0x5f};
inline constexpr int32_t GFX_PROP_VALUES[3] = {55, 4096, 4096};

// What the scenario leaves in its heap, at GFX_ANSWERS_AT from the heap base.
inline constexpr uint64_t GFX_ANSWERS_AT = 0x1A0000;
struct GfxAnswers {
    uint64_t get_proc;         // the bootstrap loader's answer for nvnDeviceGetProcAddress
    uint64_t submit_by_loader; // and for nvnQueueSubmitCommands
    uint64_t procs[GP_COUNT];  // the game's function table, from nvnDeviceGetProcAddress
    uint64_t missing;          // nvnDeviceGetProcAddress's answer for GFX_MISSING_NAME
    int32_t props[3];
    uint32_t init;             // nvnDeviceInitialize's answer
    uint64_t texture_handle;   // GetTextureHandle(0xFFFFF, 4095)
    uint64_t sampler_handle;   // GetSeparateSamplerHandle(-1)
    uint32_t builder;          // the device builder's storage
    uint32_t pad;
    char names[GP_COUNT + 2][48];
    alignas(64) uint8_t device[12288];
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    GFX_STEP_LOADER = 1,  // the loader answered 0 for nvnDeviceGetProcAddress
    GFX_STEP_PROCS,       // a procedure of the table answered 0
    GFX_STEP_SAME,        // the two questions answered different addresses
    GFX_STEP_MISSING,     // the unknown name answered an address
    GFX_STEP_INIT,        // nvnDeviceInitialize failed or left no "DEV" record
    GFX_STEP_PROPS,       // a property differs from what the game expects
    GFX_STEP_HANDLES,     // a handle is not as encoded
    GFX_STEP_REPORT,      // OutputDebugString failed
};

// The report line: "sample: nvn device ready: properties 55 4096 4096, texture handle 0xffffffff,
// sampler handle 0xfffffffffff00000\n".
#define GFX_REPORT_PREFIX "sample: nvn device ready: "

// Runs the scenario (which: SCN_GFX_DEVICE or SCN_GFX_ACQUIRE) on the heap at base; 0 when every
// step went as planned, else the step.
uint64_t sample_gfx_scenario(Cpu* c, uint64_t base, uint32_t which);
