// The sample game's frame scenario: the game runs FRAME_PRESENTS frames on its main thread
// through procedures asked for by name. Its objects: a device; a CPU-cached pool on its heap
// holding its frame data, its shader set, its command memory and five textures (block-linear
// RGBA8 with mips, RGB8, BC1, ASTC 8x8 and a pitch-linear R8); a GPU-only physical pool holding
// the window's two images and a texture, with a virtual pool mapped onto part of it; a texture
// and a sampler pool; a queue, an event, syncs and a command buffer whose memory callback is the
// game's own function adding memory; two more CPU-visible pools that overlap each other. Each
// frame writes the tag its copy reads and the bytes around its fill and flushes both ranges of
// the heap pool (FlushMappedRange), acquires a window image and records render targets, a clear,
// a uniform update, deferred texture binds of all six textures (the array rewritten before
// submitting), uniform-buffer binds of the heap pool and of both overlapping pools, a vertex
// range of the virtual pool, a draw of the program that reads the vertex range and the heap
// pool's block (vertex stage), samples every bound texture and reads both overlapping pools'
// blocks (fragment stage), its colour writes off (the window keeps the clear), an event
// add of 2, a counter report, a 32-byte buffer copy
// of the frame's tag and a 6-byte fill; submits, fences, waits, checks the copy and presents.
// Every FRAME_REWRITE presents it rewrites the RGBA8 texture's texels in place; once it finalises
// the RGB8 texture and initialises it again alike. One frame (FRAME_CLEAR_AT) also draws the scene
// into a render texture of the CPU-cached pool, before its event, counter, copy and fill: a clear,
// a triangle of the shader set's coloured-vertex program (and points of it, whose vertex shader
// sizes no point: nothing to draw), two draws taking their colour from c3 with an update of the
// block between them in the pass, a textured draw of a 2 x 1 texture it binds, a compute pass
// doubling words of the pool, then clears of a depth and a multisampled target. After its sync
// the game reads the target back with ReadTexels and copies its storage with memcpy (the front
// end's guest read writes it back first), checks the clear colour of the first GOB in both, the
// depth target's depth as ReadTexels gives it, and the event, the counter record, the c3 block
// and the doubled words (untouched where nothing runs shaders). Later it writes a box of the RGBA8 texture
// with WriteTexels and reads it back. At the end it checks what the frames left in its memory and
// reports it.
#pragma once

#include <cstdint>


#include "core/game_abi.h"
#include "sample_game.h"
#include "shader_programs.h"

enum : uint32_t {
    SCN_GFX_FRAME = 152,  // textured frames recorded, submitted, waited for and presented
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

// The procedures of the frame's textures, pools and window.
#define SAMPLE_FRAME_SCENE_PROCS(X)                                     \
    X(FX_TB_LEVELS, "nvnTextureBuilderSetLevels")                      \
    X(FX_TB_FLAGS, "nvnTextureBuilderSetFlags")                        \
    X(FX_TB_STRIDE, "nvnTextureBuilderSetStride")                      \
    X(FX_TB_STORAGE_SIZE, "nvnTextureBuilderGetStorageSize")           \
    X(FX_POOL_ADDRESS, "nvnMemoryPoolGetBufferAddress")                \
    X(FX_POOL_MAP_VIRTUAL, "nvnMemoryPoolMapVirtual")                  \
    X(FX_POOL_FLUSH, "nvnMemoryPoolFlushMappedRange")                  \
    X(FX_TEXPOOL_INIT, "nvnTexturePoolInitialize")                     \
    X(FX_TEXPOOL_REGISTER, "nvnTexturePoolRegisterTexture")            \
    X(FX_SAMPPOOL_INIT, "nvnSamplerPoolInitialize")                    \
    X(FX_SAMPPOOL_REGISTER, "nvnSamplerPoolRegisterSampler")           \
    X(FX_SB_DEFAULTS, "nvnSamplerBuilderSetDefaults")                  \
    X(FX_SB_DEVICE, "nvnSamplerBuilderSetDevice")                      \
    X(FX_SAMPLER_INIT, "nvnSamplerInitialize")                         \
    X(FX_SB_FILTER, "nvnSamplerBuilderSetMinMagFilter")                \
    X(FX_SB_WRAP, "nvnSamplerBuilderSetWrapMode")                      \
    X(FX_SB_BORDER, "nvnSamplerBuilderSetBorderColor")                 \
    X(FX_SB_COMPARE, "nvnSamplerBuilderSetCompare")                    \
    X(FX_TEX_HANDLE, "nvnDeviceGetTextureHandle")                      \
    X(FX_CB_TEXPOOL, "nvnCommandBufferSetTexturePool")                 \
    X(FX_CB_SAMPPOOL, "nvnCommandBufferSetSamplerPool")                \
    X(FX_CB_VBUF, "nvnCommandBufferBindVertexBuffer")                  \
    X(FX_CB_UBO, "nvnCommandBufferBindUniformBuffer")                  \
    X(FX_WB_DEFAULTS, "nvnWindowBuilderSetDefaults")                   \
    X(FX_WB_DEVICE, "nvnWindowBuilderSetDevice")                       \
    X(FX_WB_TEXTURES, "nvnWindowBuilderSetTextures")                   \
    X(FX_WIN_INIT, "nvnWindowInitialize")                              \
    X(FX_WIN_ACQUIRE, "nvnWindowAcquireTexture")                       \
    X(FX_PRESENT, "nvnQueuePresentTexture")                            \
    X(FX_CB_CLEAR_TEX, "nvnCommandBufferClearTexture")                 \
    X(FX_READ_TEXELS, "nvnTextureReadTexels")                          \
    X(FX_WRITE_TEXELS, "nvnTextureWriteTexels")                        \
    X(FX_TEX_FINALIZE, "nvnTextureFinalize")                          \
    X(FX_CB_PROGRAM, "nvnCommandBufferBindProgram")                    \
    X(FX_CB_VATTR, "nvnCommandBufferBindVertexAttribState")            \
    X(FX_CB_VSTREAM, "nvnCommandBufferBindVertexStreamState")          \
    X(FX_VA_DEFAULTS, "nvnVertexAttribStateSetDefaults")               \
    X(FX_VA_FORMAT, "nvnVertexAttribStateSetFormat")                   \
    X(FX_VS_DEFAULTS, "nvnVertexStreamStateSetDefaults")               \
    X(FX_VS_STRIDE, "nvnVertexStreamStateSetStride")                   \
    X(FX_CB_VIEWPORT, "nvnCommandBufferSetViewport")                   \
    X(FX_CB_TEXTURE, "nvnCommandBufferBindTexture")                    \
    X(FX_CB_SSBO, "nvnCommandBufferBindStorageBuffer")                 \
    X(FX_CB_DISPATCH, "nvnCommandBufferDispatchCompute")               \
    X(FX_CM_DEFAULTS, "nvnChannelMaskStateSetDefaults")                \
    X(FX_CM_MASK, "nvnChannelMaskStateSetChannelMask")                 \
    X(FX_CB_CHMASK, "nvnCommandBufferBindChannelMaskState")            \
    X(FX_TB_SAMPLES, "nvnTextureBuilderSetSamples")                    \
    X(FX_CB_CLEAR_DS, "nvnCommandBufferClearDepthStencil")

#define SAMPLE_FRAME_ID(id, name) id,
enum : uint32_t { SAMPLE_FRAME_SCENE_PROCS(SAMPLE_FRAME_ID) FX_COUNT };
#undef SAMPLE_FRAME_ID

// What the frame leaves in the game's heap, at FRAME_AT from the heap base. The pool's storage
// is the first 128 KiB; the places below are offsets in it.
inline constexpr uint64_t FRAME_AT = 0x1C0000;
inline constexpr uint64_t FRAME_POOL_SIZE = 0x20000;
inline constexpr uint64_t FRAME_EVENT = 0x100;    // the event's word
inline constexpr uint64_t FRAME_UNIFORM = 0x200;  // 16 bytes of uniform data land here
inline constexpr uint64_t FRAME_COUNTER = 0x300;  // {counter, timestamp}
inline constexpr uint64_t FRAME_COPY_SRC = 0x400;
inline constexpr uint64_t FRAME_COPY_DST = 0x500;  // 32 bytes copied from FRAME_COPY_SRC
// 6 bytes asked: the null back end fills one word; the Vulkan replay skips a fill that is not
// whole words, leaving the word as the frame wrote it.
inline constexpr uint64_t FRAME_FILL = 0x600;
// The triangle drawn over the cleared target: three vertices of a position and a colour.
inline constexpr uint64_t FRAME_TRIANGLE = 0x700;
struct FrameVertex {
    float pos[3];
    float rgba[4];
};
inline constexpr FrameVertex FRAME_TRIANGLE_VERTICES[3] = {
    {{-0.75f, 0.25f, 0}, {1, 0.8f, 0, 1}},
    {{0.75f, 0.25f, 0}, {1, 0.8f, 0, 1}},
    {{0, -0.75f, 0}, {1, 0.8f, 0, 1}},
};
inline constexpr uint8_t FRAME_TRIANGLE_RGBA[4] = {255, 204, 0, 255};
// The rows of the first GOB's 16 texels that the scene leaves to the clear colour.
inline constexpr uint32_t FRAME_CLEAR_ROWS = 8;
inline constexpr uint64_t FRAME_SHADERS = 0x1000;  // the shader set's control sections and code
inline constexpr uint64_t FRAME_COMMAND = 0x8000;  // the callback's command memory (16 KiB)
inline constexpr uint64_t FRAME_TEX_DESCS = 0xC000;  // the texture pool's descriptors
inline constexpr uint64_t FRAME_SAMP_DESCS = 0xD000;  // the sampler pool's descriptors
// Samplers registered from index 1: a repeating trilinear one, a clamped one with a custom border
// colour, a compare sampler. The bound textures, all colour textures sampled by a draw, take the
// first two in turn: a compare sampler belongs to depth textures (sampling colour through one is
// undefined). The compare sampler is only registered: no handle names it, so no draw makes it.
inline constexpr uint32_t FRAME_SAMPLERS = 3;
inline constexpr uint32_t FRAME_COLOUR_SAMPLERS = 2;
inline constexpr uint32_t FRAME_FILL_VALUE = 0xC0FFEE11;
// A 32 x 32 RGBA8 texture the GPU clears (never bound), and the present after which it does.
inline constexpr uint64_t FRAME_TARGET = 0xE000;
inline constexpr uint32_t FRAME_TARGET_SIZE = 32;
inline constexpr uint32_t FRAME_CLEAR_AT = 12;
inline constexpr uint8_t FRAME_CLEAR_RGBA[4] = {51, 102, 153, 255};
// The scene drawn into the target after its clear, in one pass: the triangle; two draws of the
// c3-coloured full-screen program, each in a viewport of its own (x, y from the target's first
// row, w, h), with an update of the c3 block between them; the textured full-screen program in a
// third viewport, sampling a 2 x 1 texture the game binds with a nearest sampler. Then the
// compute pass doubles FRAME_DOUBLE_WORDS words of the pool.
struct FrameViewport {
    int32_t x, y, w, h;
};
inline constexpr uint64_t FRAME_C3 = 0x800;  // the c3 block (256 bytes bound): the first draw's colour
inline constexpr float FRAME_C3_COLOURS[2][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};  // in memory, then the update
inline constexpr uint8_t FRAME_C3_RGBA[2][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
inline constexpr FrameViewport FRAME_C3_VIEWPORTS[2] = {{16, 0, 8, 8}, {24, 0, 8, 8}};
inline constexpr FrameViewport FRAME_TEXTURED_VIEWPORT = {0, 24, 32, 8};
inline constexpr uint64_t FRAME_SCENE_TEXTURE = 0xF000;  // the 2 x 1 RGBA8 texture's storage
inline constexpr uint8_t FRAME_SCENE_TEXELS[2][4] = {{0, 0, 255, 255}, {255, 255, 255, 255}};
inline constexpr uint32_t FRAME_SCENE_TEXTURE_ID = 7, FRAME_SCENE_SAMPLER_ID = 4;
inline constexpr uint64_t FRAME_DOUBLE = 0x900;
inline constexpr uint32_t FRAME_DOUBLE_WORDS = 64;  // one group of the doubler
// The window's size, the viewport set again after the scene.
inline constexpr int32_t FRAME_WINDOW_SIZE = 64;

// The present after which WriteTexels writes a 16 x 16 box of the RGBA8 texture's level 0.
inline constexpr uint32_t FRAME_WRITE_AT = 45;

// The present after which the RGB8 texture is finalised and initialised again with the same
// description and storage, and registered again: the back end takes its released image back.
inline constexpr uint32_t FRAME_RELEASE_AT = 20;
inline constexpr uint32_t FRAME_RELEASED = 1;  // its index in FRAME_TEXTURES

inline constexpr uint32_t FRAME_PRESENTS = 130;
inline constexpr uint32_t FRAME_REWRITE = 30;  // the RGBA8 texture is rewritten after every 30th present

// The textures in the CPU-cached pool, each on pages of its own: NVN format, size, levels,
// pitch-linear stride (0: block-linear), offset in the pool and the room there.
struct FrameTexture {
    int32_t format;
    uint32_t width, height, levels, stride;
    uint64_t offset, room;
};
inline constexpr uint32_t FRAME_CPU_TEXTURES = 5;
inline constexpr FrameTexture FRAME_TEXTURES[FRAME_CPU_TEXTURES] = {
    {37, 64, 64, 7, 0, 0x10000, 0x8000},   // RGBA8 with its mips: the one rewritten
    {25, 32, 32, 1, 0, 0x18000, 0x2000},   // RGB8
    {66, 64, 64, 1, 0, 0x1A000, 0x2000},   // BC1
    {128, 64, 64, 1, 0, 0x1C000, 0x2000},  // ASTC 8x8
    {1, 64, 64, 1, 64, 0x1E000, 0x2000},   // R8, pitch-linear
};

// The GPU-only physical pool: the window's two 64 x 64 RGBA8 images, a 32 x 32 RGBA8 texture,
// the scene's depth target and multisampled target, and from 64 KiB the part the virtual pool
// maps; its storage (never touched) below FRAME_AT.
inline constexpr uint64_t FRAME_PHYS_SIZE = 0x20000;
inline constexpr uint64_t FRAME_PHYS_STORAGE = 0x180000;  // from the heap base
inline constexpr uint64_t FRAME_PHYS_TEXTURE = 0x8000;
// After the compute pass the scene clears a 32 x 32 DEPTH24 target to FRAME_DEPTH (ReadTexels
// gives FRAME_DEPTH_TEXEL back, the 24-bit depth the console keeps) and an 8 x 8 RGBA8 target of
// FRAME_MS_SAMPLES samples (more than some devices have: those make it with fewer).
inline constexpr uint64_t FRAME_PHYS_DEPTH = 0xC000, FRAME_PHYS_MS = 0xE000, FRAME_PHYS_ROOM = 0x2000;
inline constexpr float FRAME_DEPTH = 0.5f;
inline constexpr uint32_t FRAME_DEPTH_TEXEL = 0x800000;
inline constexpr uint32_t FRAME_MS_SAMPLES = 8;
inline constexpr uint64_t FRAME_VIRT_SIZE = 0x20000;     // its second 64 KiB page maps the physical one's
inline constexpr uint64_t FRAME_VERTICES = 0x10100;       // the vertex range bound, in the virtual pool
inline constexpr uint64_t FRAME_VERTEX_BYTES = 0x600;
inline constexpr uint32_t FRAME_WINDOW_IMAGES = 2;
// Two CPU-visible pools sharing their middle 32 KiB, bound as uniform buffers each frame beside
// the heap pool's uniform range; their storage (never written) from the heap base.
inline constexpr uint64_t FRAME_OVERLAP_STORAGE = 0x1A0000;
inline constexpr uint64_t FRAME_OVERLAP_SIZE = 0x10000;
inline constexpr uint64_t FRAME_OVERLAP_STEP = 0x8000;
inline constexpr uint32_t FRAME_TEXTURES_BOUND = FRAME_CPU_TEXTURES + 1;

// An NVN mapping request of a virtual pool, as the game passes it (40 bytes).
struct FrameMapping {
    uint64_t physical_pool;
    int64_t physical_offset, virtual_offset;
    uint64_t size;
    int32_t storage_class;
    uint32_t padding;
};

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
    uint64_t tex_handles[FRAME_TEXTURES_BOUND];  // the deferred bind's array, rewritten before submitting
    float clear[4];
    uint8_t uniform[16];
    uint64_t fx[FX_COUNT];
    char fx_names[FX_COUNT][48];
    int32_t index;
    uint32_t rewrites;
    uint64_t virt_addr;
    alignas(64) uint8_t phys_pool[256], tex_pool[64], samp_pool[64];
    alignas(64) uint8_t samplers[FRAME_SAMPLERS][64], sampler_builder[64], window_sync[64];
    float border[4];
    alignas(64) uint8_t textures[FRAME_TEXTURES_BOUND][128];
    alignas(64) uint8_t images[FRAME_WINDOW_IMAGES][128];
    alignas(64) uint8_t window[160], window_builder[64];
    uint64_t image_list[FRAME_WINDOW_IMAGES];
    FrameMapping mapping;
    alignas(64) uint8_t device[12288];
    alignas(64) uint8_t pool[256], gpu_pool[256], pool_builder[64];
    alignas(64) uint8_t overlap_pools[2][256];
    alignas(64) uint8_t queue[256], queue_builder[64];
    alignas(64) uint8_t event[64], event_builder[64], sync[64];
    alignas(64) uint8_t cmdbuf[160];
    alignas(64) uint8_t texture[128], texture_builder[128];  // texture: the soak's first render target
    uint64_t targets[1];  // the colour render target: the window's image (the soak's: its own)
    uint32_t dev_builder[16];
    SamplePrograms programs;  // the shader set's programs, code in pool_mem from FRAME_SHADERS
    alignas(64) uint8_t target[128];
    int32_t box[6];                  // an NVNcopyRegion
    float clear_tex[4];
    uint8_t texels_out[16 * 16 * 4];  // ReadTexels lands here
    uint8_t texels_in[16 * 16 * 4];   // WriteTexels reads here
    uint8_t copied[4096];             // the cleared texture's storage, copied with memcpy
    uint8_t target_out[FRAME_TARGET_SIZE * FRAME_TARGET_SIZE * 4];  // the cleared target read back
    // 1 when the clear colour was read back (ReadTexels and memcpy alike), 1 when WriteTexels
    // was read back; 0 when both reads gave the storage's old bytes (the null back end).
    uint32_t clear_seen, texels_seen;
    uint8_t vattr[2][8];  // NVNvertexAttribState: position (RGB32F at 0) and colour (RGBA32F at 12)
    uint8_t vstream[8];   // NVNvertexStreamState: the vertex's stride
    uint32_t chmask[2];   // NVNchannelMaskState: target 0's colour writes off, then the defaults
    // The scene's objects and what the game saw of its frame after the sync: the event's value
    // before submitting and after, the counter record (zeroed before), the copied and the
    // filled bytes; doubled_seen is 1 when the compute pass ran (0: nothing runs shaders).
    alignas(64) uint8_t scene_texture[128], scene_sampler[64];
    float c3_update[4];
    uint32_t scene_event[2];
    uint64_t scene_counter[2];
    uint8_t scene_copy[32], scene_fill[8];
    uint32_t doubled_seen;
    // The depth and multisampled targets; the depth target's first 4 x 4 texels read back, and
    // depth_seen 1 when they held the cleared depth (0: zeros, where nothing renders).
    alignas(64) uint8_t depth_target[128], ms_target[128];
    uint64_t ms_list[1];
    uint32_t depth_out[4 * 4];
    uint32_t depth_seen;
};

// The steps whose failure the scenario returns (101 and up, apart from the other scenarios').
enum : uint32_t {
    FRAME_STEP_PROCS = 201,  // a procedure was not found by name
    FRAME_STEP_OBJECTS,      // a device, pool, queue, event or sync failed to initialise
    FRAME_STEP_CALLBACK,     // the memory callback did not run for both kinds of memory
    FRAME_STEP_HANDLE,       // EndRecording answered no handle
    FRAME_STEP_WAIT,         // SyncWait timed out or failed
    FRAME_STEP_MEMORY,       // the frame's effects are not in the game's memory
    FRAME_STEP_REPORT,       // OutputDebugString failed
    FRAME_STEP_PROGRAMS,     // the shader set's programs were not all set up
    FRAME_STEP_TEXTURES,     // a texture, its pools, the sampler or the virtual mapping failed
    FRAME_STEP_WINDOW,       // WindowInitialize failed, or AcquireTexture answered other than an active image
    FRAME_STEP_COPY,         // a frame's buffer copy did not land before its sync was signalled
    FRAME_STEP_CLEAR,        // ReadTexels and memcpy of the cleared texture disagree or hold other bytes
    FRAME_STEP_TEXELS,       // ReadTexels of the box WriteTexels wrote gave other bytes
    FRAME_STEP_SCENE,        // the scene's frame left other words, event, counter or c3 block
    FRAME_STEP_DEPTH,        // ReadTexels of the cleared depth target gave neither its depth nor zeros
};

#define FRAME_REPORT_PREFIX "sample: nvn frame done: "

uint64_t sample_frame_scenario(Cpu* c, uint64_t base);
// Looks up every procedure of the frame and its scene (names written into s, which lies at guest
// address at) through the game's NVN loader; false when one is missing.
bool sample_frame_procs(Cpu* c, FrameState& s, uint64_t at);
