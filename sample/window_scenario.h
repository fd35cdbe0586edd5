// The sample game's window scenario: with no GPU (KEZ_GPU=null) the game makes a window of three
// textures, two of them active, and for 130 frames (KEZ_SAMPLE_FRAMES) reads player 1's npad
// (counting presses of A), acquires an image, records a recording that
// renders into it (render targets, a clear), submits it, waits for it and presents the image. Its
// procedure table lives in its SDK module's BSS, where a procedure scan of the loaded modules
// finds it. It reports the presents and the first images it was handed.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "services/ov_resolution.h"
#include "sample_game.h"
#include "shader_programs.h"

enum : uint32_t {
    SCN_GFX_WINDOW = 156,  // 130 frames acquired, rendered into and presented through a window
    SCN_GFX_SCENE = 205,   // the same window, each frame drawn through a lit 3D scene's passes first
    SCN_GFX_UPSCALE = 220,  // the scene drawn smaller than the window's images, which show it upscaled
};

// The scene variant's passes before each frame's picture, at 320 x 180: a G-buffer of three RGBA8
// targets on a D32 depth with one quad drawn (its camera in a 1024-byte uniform block at vertex
// binding 2), an RGBA16F light pass on that depth, a tone-map pass into an RGBA8 target.
inline constexpr uint32_t SCENE_W = 320, SCENE_H = 180;
inline constexpr uint32_t SCENE_TEXTURES = 6;  // three G-buffer targets, depth, light, tone-mapped
inline constexpr uint64_t SCENE_SLOT = 0x80000;  // each texture's room in the scene's pool
inline constexpr uint64_t SCENE_CAMERA = 0x400;  // the camera block's offset in the shader pool
inline constexpr uint32_t SCENE_CAMERA_BYTES = 1024;

// The upscaled variant. The game's output is its window's images, 640 x 360 RGBA8; before making
// its scene it hands its display buffer record (that size) to QueryDisplayBufferMaxResolution,
// whose resolution override (through a resolution profile the game fills with the places of its
// record and mode cell) writes the scene's size back; where the override keeps the game's output
// (1440 lines at 16:9) and KEZ_RENDER_SCALE is 50, that is 320 x 180. The scene's passes are drawn
// at that size, then an RGBA8 pass that ends the lit scene, then the tone-mapped picture: an
// RGBA8 target cleared to the sky and two flat regions drawn on it. The output pass clears the
// window's image to the background and draws the HUD: this sample has no upscaler of its own, so
// the scene reaches the picture only through DLSS, which upscales the tone-mapped picture into the
// window's image as that pass opens.
inline constexpr uint32_t UPSCALE_OUT_W = 640, UPSCALE_OUT_H = 360;
inline constexpr uint32_t UPSCALE_TEXTURES = 7;  // the scene's six, then the tone-mapped picture
inline constexpr uint64_t UPSCALE_SLOT = 0x200000;  // each scene texture's room (RGBA16F at the output's size)
inline constexpr uint64_t UPSCALE_IMAGE_SLOT = 0x100000;  // each window image's room
inline constexpr float UPSCALE_BACKGROUND[4] = {0.2f, 0.2f, 0.2f, 1};
inline constexpr float UPSCALE_SKY[4] = {0, 0.4f, 0.8f, 1};
inline constexpr float UPSCALE_REGION_COLOURS[2][4] = {{1, 0.6f, 0, 1}, {0.2f, 1, 0.4f, 1}};
inline constexpr float UPSCALE_HUD_COLOUR[4] = {1, 1, 1, 1};
// The HUD's {x, y, width, height} in the output (its rows the same from either edge).
inline constexpr uint32_t UPSCALE_HUD[4] = {16, 168, 96, 24};
// Region k (0, 1) of a w x h tone-mapped picture, {x, y, width, height}: a quarter of the width
// from an eighth (k 0) or five eighths (k 1) across, the middle half down.
inline void upscale_region(uint32_t k, uint32_t w, uint32_t h, uint32_t r[4]) {
    r[0] = (1 + 4 * k) * w / 8;
    r[1] = h / 4;
    r[2] = w / 4;
    r[3] = h / 2;
}
// The display buffer record's 16-bit width and height.
struct UpscaleBuffer {
    uint16_t w, h;
    uint32_t pad[3];
};

#define SAMPLE_WINDOW_PROCS(X)                                      \
    X(WP_DEV_DEFAULTS, "nvnDeviceBuilderSetDefaults")               \
    X(WP_DEV_FLAGS, "nvnDeviceBuilderSetFlags")                     \
    X(WP_DEV_INIT, "nvnDeviceInitialize")                           \
    X(WP_POOLB_DEFAULTS, "nvnMemoryPoolBuilderSetDefaults")         \
    X(WP_POOLB_DEVICE, "nvnMemoryPoolBuilderSetDevice")             \
    X(WP_POOLB_STORAGE, "nvnMemoryPoolBuilderSetStorage")           \
    X(WP_POOLB_FLAGS, "nvnMemoryPoolBuilderSetFlags")               \
    X(WP_POOL_INIT, "nvnMemoryPoolInitialize")                      \
    X(WP_QB_DEVICE, "nvnQueueBuilderSetDevice")                     \
    X(WP_QB_DEFAULTS, "nvnQueueBuilderSetDefaults")                 \
    X(WP_QUEUE_INIT, "nvnQueueInitialize")                          \
    X(WP_SYNC_INIT, "nvnSyncInitialize")                            \
    X(WP_TB_DEFAULTS, "nvnTextureBuilderSetDefaults")               \
    X(WP_TB_DEVICE, "nvnTextureBuilderSetDevice")                   \
    X(WP_TB_TARGET, "nvnTextureBuilderSetTarget")                   \
    X(WP_TB_FORMAT, "nvnTextureBuilderSetFormat")                   \
    X(WP_TB_SIZE, "nvnTextureBuilderSetSize2D")                     \
    X(WP_TB_STORAGE, "nvnTextureBuilderSetStorage")                 \
    X(WP_TEX_INIT, "nvnTextureInitialize")                          \
    X(WP_WB_DEFAULTS, "nvnWindowBuilderSetDefaults")                \
    X(WP_WB_DEVICE, "nvnWindowBuilderSetDevice")                    \
    X(WP_WB_TEXTURES, "nvnWindowBuilderSetTextures")                \
    X(WP_WB_ACTIVE, "nvnWindowBuilderSetNumActiveTextures")         \
    X(WP_WIN_INIT, "nvnWindowInitialize")                           \
    X(WP_WIN_ACQUIRE, "nvnWindowAcquireTexture")                    \
    X(WP_PRESENT, "nvnQueuePresentTexture")                         \
    X(WP_CB_INIT, "nvnCommandBufferInitialize")                     \
    X(WP_CB_ADD_COMMAND, "nvnCommandBufferAddCommandMemory")        \
    X(WP_CB_ADD_CONTROL, "nvnCommandBufferAddControlMemory")        \
    X(WP_CB_BEGIN, "nvnCommandBufferBeginRecording")                \
    X(WP_CB_TARGETS, "nvnCommandBufferSetRenderTargets")            \
    X(WP_CB_CLEAR, "nvnCommandBufferClearColor")                    \
    X(WP_CB_END, "nvnCommandBufferEndRecording")                    \
    X(WP_SUBMIT, "nvnQueueSubmitCommands")                          \
    X(WP_FENCE, "nvnQueueFenceSync")                                \
    X(WP_WAIT, "nvnSyncWait")                                      \
    X(WP_WIN_CROP, "nvnWindowSetCrop")

#define SAMPLE_WINDOW_ID(id, name) id,
enum : uint32_t { SAMPLE_WINDOW_PROCS(SAMPLE_WINDOW_ID) WP_COUNT };
#undef SAMPLE_WINDOW_ID

// The procedure table, in the SDK module's BSS (away from the write watch's word), and the
// game's pointer to it in front of it.
inline constexpr uint64_t WINDOW_TABLE_AT = SAMPLE_SDK_BASE + SAMPLE_DATA_OFF + SAMPLE_DATA_SIZE + 0x4000;
inline constexpr uint64_t WINDOW_PROCS_AT = WINDOW_TABLE_AT + 0x10;

inline constexpr uint32_t WINDOW_TEXTURES = 3;
inline constexpr uint32_t WINDOW_ACTIVE = 2;
inline constexpr uint32_t WINDOW_PRESENTS = 130;  // frames unless KEZ_SAMPLE_FRAMES names another number
inline constexpr uint32_t WINDOW_IMAGES_REPORTED = 8;

// The procedures of the frames' pictures, asked for by name beside the table.
#define SAMPLE_WINDOW_DRAW_PROCS(X)                           \
    X(WD_POOL_ADDRESS, "nvnMemoryPoolGetBufferAddress")       \
    X(WD_CB_PROGRAM, "nvnCommandBufferBindProgram")           \
    X(WD_CB_UBO, "nvnCommandBufferBindUniformBuffer")         \
    X(WD_CB_UNIFORM, "nvnCommandBufferUpdateUniformBuffer")   \
    X(WD_CB_VIEWPORT, "nvnCommandBufferSetViewport")          \
    X(WD_CB_DRAW, "nvnCommandBufferDrawArrays")

#define SAMPLE_WINDOW_ID(id, name) id,
enum : uint32_t { SAMPLE_WINDOW_DRAW_PROCS(SAMPLE_WINDOW_ID) WD_COUNT };
#undef SAMPLE_WINDOW_ID

// Each frame's picture: the clear colour, then two bars of the shader set's c3-coloured program,
// each filling a viewport of its own (one sweeping across, one down; the second drawn over the
// first), the c3 block updated before each draw.
inline constexpr float WINDOW_CLEAR[4] = {0, 0.5f, 0, 1};
inline constexpr float WINDOW_BAR_COLOURS[2][4] = {{1, 0.8f, 0, 1}, {0.2f, 0.4f, 1, 1}};
inline constexpr uint32_t WINDOW_BAR = 8;  // the bars' width in texels
inline constexpr uint32_t WINDOW_IMAGE = 64;  // the window's images are 64 x 64 RGBA8
// The viewport {x, y, width, height} of bar k (0 across, 1 down) in frame f (from 0).
inline void window_bar_rect(uint32_t f, uint32_t k, uint32_t vp[4]) {
    const uint32_t at = (f * (k + 2)) % (WINDOW_IMAGE - WINDOW_BAR);
    vp[0] = k ? 0 : at;
    vp[1] = k ? at : 0;
    vp[2] = k ? WINDOW_IMAGE : WINDOW_BAR;
    vp[3] = k ? WINDOW_BAR : WINDOW_IMAGE;
}
inline constexpr uint64_t WINDOW_SHADERS = 0x1000;  // in the shader pool; its first 256 bytes: the c3 block

// The rest of the scenario's state, at WINDOW_AT from the heap base.
inline constexpr uint64_t WINDOW_AT = 0x1C0000;
inline constexpr uint64_t WINDOW_POOL_SIZE = 0x10000;  // the GPU-only pool: three 64 x 64 RGBA8 images

struct WindowState {
    alignas(4096) uint8_t command[0x4000];  // command memory, in the CPU pool
    alignas(4096) uint8_t control[4096];
    char names[WP_COUNT + 1][48];
    uint64_t handle;
    int32_t index;
    uint32_t images[WINDOW_IMAGES_REPORTED];
    uint32_t wait_result;
    float clear[4];
    alignas(64) uint8_t device[12288];
    alignas(64) uint8_t pool[256], gpu_pool[256], pool_builder[64];
    alignas(64) uint8_t queue[256], queue_builder[64];
    alignas(64) uint8_t sync[64], window_sync[64];
    alignas(64) uint8_t cmdbuf[160];
    alignas(64) uint8_t textures[WINDOW_TEXTURES][128], texture_builder[128];
    alignas(64) uint8_t window[160], window_builder[64];
    uint64_t texture_list[WINDOW_TEXTURES];
    uint64_t targets[1];
    uint32_t dev_builder[16];
    // The pictures: their procedures, the shader set's programs in a CPU pool of their own.
    uint64_t dp[WD_COUNT];
    char dnames[WD_COUNT][48];
    float bars[2][4];
    alignas(64) uint8_t shader_pool[256];
    SamplePrograms programs;
    alignas(4096) uint8_t shader_mem[0x8000];
    // The scene variant's textures and their pool.
    alignas(64) uint8_t scene_pool[256];
    alignas(64) uint8_t scene_tex[UPSCALE_TEXTURES][128];
    uint64_t scene_list[UPSCALE_TEXTURES];
    // Player 1's npad, read every frame as a game does: its id, the last full-key state, the
    // buttons of the frame before and the presses of A counted.
    uint32_t npad0;
    uint32_t a_presses;
    uint64_t pad_prev;
    alignas(8) uint8_t pad_state[40];
    // The upscaled variant: the resolution profile, the display buffer record, the mode and its
    // cell, the maximum resolution answered; the tone-mapped picture; the colours drawn.
    ResProfile res_profile;
    UpscaleBuffer res_buffer;
    uint32_t res_mode, res_max;
    uint64_t res_mode_cell;
    float sky[4], regions[2][4], background[4], hud[4];
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    WINDOW_STEP_PROCS = 221,  // a procedure was not found by name
    WINDOW_STEP_OBJECTS,      // a device, pool, queue, sync, texture or command buffer failed to initialise
    WINDOW_STEP_WINDOW,       // WindowInitialize answered false
    WINDOW_STEP_ACQUIRE,      // AcquireTexture answered other than 0, or an image outside the active ones
    WINDOW_STEP_HANDLE,       // EndRecording answered no handle
    WINDOW_STEP_WAIT,         // SyncWait timed out or failed
    WINDOW_STEP_REPORT,       // OutputDebugString failed
    WINDOW_STEP_PROGRAMS,     // the shader set's programs were not all set up
    WINDOW_STEP_SCENE_SIZE,   // the resolution override gave a scene size of 0 or above the output
};

#define WINDOW_REPORT_PREFIX "sample: window "
// The second report line: "sample: window player 1 pressed A %u times\n".
#define WINDOW_PRESSES_FORMAT WINDOW_REPORT_PREFIX "player 1 pressed A %u times\n"

// KEZ_SAMPLE_FRAMES, a whole number from 0 to 100000 (0: the normal run shows no window); unset
// 130, and 130 with a line on standard error for any other value.
inline constexpr uint32_t SAMPLE_FRAMES_MAX = 100000;
uint32_t sample_frames_setting();
// The frames to present: KEZ_SAMPLE_FRAMES when it is a number from 1 to 100000, else 130.
uint32_t sample_window_frames();

// The window's crop, set once after the window is made: KEZ_SAMPLE_CROP as four integers "x,y,w,h"
// (decimal, or hexadecimal with 0x; each cut to 32 bits as the game's ints are); 0 without one.
int sample_window_crop(int32_t crop[4]);

// scene: 1 for the scene variant (SCN_GFX_SCENE), 2 for the upscaled one (SCN_GFX_UPSCALE).
uint64_t sample_window_scenario(Cpu* c, uint64_t base, int scene = 0);
