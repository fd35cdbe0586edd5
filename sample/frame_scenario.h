// The sample game's frame scenario: with no GPU (KEZ_GPU=null) the game runs one whole frame on
// its main thread through procedures asked for by name: a device, a memory pool on its heap and
// a GPU-only one, a queue, an event, a sync and a command buffer whose memory callback is the
// game's own function adding memory; one recording (render targets, clear, uniform update,
// deferred texture binds from an array rewritten before submitting, draw, an event add of 2, a
// counter report, a buffer copy and a 6-byte fill), its submission, FenceSync and SyncWait; then
// it checks what the frame left in its memory and reports it.
#pragma once

#include <cstdint>


#include "game_abi.h"
#include "sample_game.h"
#include "shader_programs.h"

enum : uint32_t {
    SCN_GFX_FRAME = 152,  // one frame recorded, submitted and waited for on the null back end
};

// The game's memory callback, a translated function of its SDK module (SAMPLE_SDK_FUNCTIONS).
inline constexpr uint64_t FRAME_MEM_CB_OFF = 0x3C00;

#define SAMPLE_FRAME_PROCS(X)                                          \
    X(FP_DEV_DEFAULTS, "nvnDeviceBuilderSetDefaults")                  \
    X(FP_DEV_FLAGS, "nvnDeviceBuilderSetFlags")                        \
    X(FP_DEV_INIT, "nvnDeviceInitialize")                              \
    X(FP_POOLB_DEFAULTS, "nvnMemoryPoolBuilderSetDefaults")            \
    X(FP_POOLB_DEVICE, "nvnMemoryPoolBuilderSetDevice")                \
    X(FP_POOLB_STORAGE, "nvnMemoryPoolBuilderSetStorage")              \
    X(FP_POOLB_FLAGS, "nvnMemoryPoolBuilderSetFlags")                  \
    X(FP_POOL_INIT, "nvnMemoryPoolInitialize")                         \
    X(FP_QB_DEVICE, "nvnQueueBuilderSetDevice")                        \
    X(FP_QB_DEFAULTS, "nvnQueueBuilderSetDefaults")                    \
    X(FP_QUEUE_INIT, "nvnQueueInitialize")                             \
    X(FP_EB_DEFAULTS, "nvnEventBuilderSetDefaults")                    \
    X(FP_EB_STORAGE, "nvnEventBuilderSetStorage")                      \
    X(FP_EVENT_INIT, "nvnEventInitialize")                             \
    X(FP_EVENT_VALUE, "nvnEventGetValue")                              \
    X(FP_SYNC_INIT, "nvnSyncInitialize")                               \
    X(FP_TB_DEFAULTS, "nvnTextureBuilderSetDefaults")                  \
    X(FP_TB_DEVICE, "nvnTextureBuilderSetDevice")                      \
    X(FP_TB_TARGET, "nvnTextureBuilderSetTarget")                      \
    X(FP_TB_FORMAT, "nvnTextureBuilderSetFormat")                      \
    X(FP_TB_SIZE, "nvnTextureBuilderSetSize2D")                        \
    X(FP_TB_STORAGE, "nvnTextureBuilderSetStorage")                    \
    X(FP_TEX_INIT, "nvnTextureInitialize")                             \
    X(FP_CB_INIT, "nvnCommandBufferInitialize")                        \
    X(FP_CB_CALLBACK, "nvnCommandBufferSetMemoryCallback")             \
    X(FP_CB_CALLBACK_DATA, "nvnCommandBufferSetMemoryCallbackData")    \
    X(FP_CB_ADD_COMMAND, "nvnCommandBufferAddCommandMemory")           \
    X(FP_CB_ADD_CONTROL, "nvnCommandBufferAddControlMemory")           \
    X(FP_CB_BEGIN, "nvnCommandBufferBeginRecording")                   \
    X(FP_CB_TARGETS, "nvnCommandBufferSetRenderTargets")               \
    X(FP_CB_CLEAR, "nvnCommandBufferClearColor")                       \
    X(FP_CB_UNIFORM, "nvnCommandBufferUpdateUniformBuffer")            \
    X(FP_CB_TEXTURES_DEFERRED, "nvnCommandBufferBindTexturesDeferred") \
    X(FP_CB_DRAW, "nvnCommandBufferDrawArrays")                        \
    X(FP_CB_SIGNAL, "nvnCommandBufferSignalEvent")                     \
    X(FP_CB_COUNTER, "nvnCommandBufferReportCounter")                  \
    X(FP_CB_COPY, "nvnCommandBufferCopyBufferToBuffer")                \
    X(FP_CB_FILL, "nvnCommandBufferClearBuffer")                       \
    X(FP_CB_END, "nvnCommandBufferEndRecording")                       \
    X(FP_SUBMIT, "nvnQueueSubmitCommands")                             \
    X(FP_FENCE, "nvnQueueFenceSync")                                   \
    X(FP_WAIT, "nvnSyncWait")

#define SAMPLE_FRAME_ID(id, name) id,
enum : uint32_t { SAMPLE_FRAME_PROCS(SAMPLE_FRAME_ID) FP_COUNT };
#undef SAMPLE_FRAME_ID

// What the frame leaves in the game's heap, at FRAME_AT from the heap base. The pool's storage
// is the first 64 KiB; the places below are offsets in it.
inline constexpr uint64_t FRAME_AT = 0x1C0000;
inline constexpr uint64_t FRAME_POOL_SIZE = 0x10000;
inline constexpr uint64_t FRAME_EVENT = 0x100;    // the event's word
inline constexpr uint64_t FRAME_UNIFORM = 0x200;  // 16 bytes of uniform data land here
inline constexpr uint64_t FRAME_COUNTER = 0x300;  // {counter, timestamp}
inline constexpr uint64_t FRAME_COPY_SRC = 0x400;
inline constexpr uint64_t FRAME_COPY_DST = 0x500;  // 32 bytes copied from FRAME_COPY_SRC
inline constexpr uint64_t FRAME_FILL = 0x600;      // 6 bytes asked: one word filled
inline constexpr uint64_t FRAME_SHADERS = 0x1000;  // the shader set's control sections and code
inline constexpr uint64_t FRAME_COMMAND = 0x8000;  // the callback's command memory (16 KiB)
inline constexpr uint32_t FRAME_FILL_VALUE = 0xC0FFEE11;

struct FrameState {
    alignas(4096) uint8_t pool_mem[FRAME_POOL_SIZE];
    alignas(4096) uint8_t control[4096];
    uint64_t get_proc;
    uint64_t procs[FP_COUNT];
    char names[FP_COUNT + 1][48];
    uint32_t callbacks[2];  // the memory callback's calls, by event (command, control)
    uint32_t sync_result;
    uint32_t event_value;
    uint64_t handle;
    uint64_t tex_handles[2];  // the deferred bind's array, rewritten before submitting
    float clear[4];
    uint8_t uniform[16];
    alignas(64) uint8_t device[12288];
    alignas(64) uint8_t pool[256], gpu_pool[256], pool_builder[64];
    alignas(64) uint8_t queue[256], queue_builder[64];
    alignas(64) uint8_t event[64], event_builder[64], sync[64];
    alignas(64) uint8_t cmdbuf[160];
    alignas(64) uint8_t texture[128], texture_builder[128];
    uint64_t targets[1];  // the colour render target: the texture
    uint32_t dev_builder[16];
    SamplePrograms programs;  // the shader set's programs, code in pool_mem from FRAME_SHADERS
};

// The steps whose failure the scenario returns (101 and up, apart from the other scenarios').
enum : uint32_t {
    FRAME_STEP_PROCS = 201,  // a procedure was not found by name
    FRAME_STEP_OBJECTS,      // a device, pool, queue, event or sync failed to initialise
    FRAME_STEP_CALLBACK,     // the memory callback did not run for both kinds of memory
    FRAME_STEP_HANDLE,       // EndRecording answered no handle
    FRAME_STEP_WAIT,         // SyncWait did not answer already signalled
    FRAME_STEP_MEMORY,       // the frame's effects are not in the game's memory
    FRAME_STEP_REPORT,       // OutputDebugString failed
    FRAME_STEP_PROGRAMS,     // the shader set's programs were not all set up
};

#define FRAME_REPORT_PREFIX "sample: nvn frame done: "

uint64_t sample_frame_scenario(Cpu* c, uint64_t base);
