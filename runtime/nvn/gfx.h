// Graphics back-end interface: the one table of operations through which the NVN front end
// reaches a GPU, and the choice of back end for the run; below it, for now, what presentation and
// image quality offer the other modules.
#pragma once

#include <cstdint>

#include "base/rows.h"
#include "nvn/nvn_records.h"

// A back end: its name ("null" or "vulkan", used in log lines) and its operations, in slot order. Every operation is called on a guest thread by the NVN front end; the long ones (pool
// set-up, tear-down and mapping, submit, fence_wait, present, finish, texel transfers) with the
// thread's virtual core given away.
struct GfxBackend {
    const char* name;
    int (*pool_init)(pool_t* p);  // non-zero on success; 0 refuses the pool
    void (*pool_fini)(pool_t* p);
    int (*pool_map_virtual)(pool_t* v, int n, const void* requests);  // validated requests; 0 is fatal to the caller
    void (*texture_register)(int id, const tex_t* t, const view_t* v);
    void (*sampler_register)(int id, const samp_par* s);
    void (*texture_release)(const tex_t* t);
    void (*program_release)(const prog_t* p);
    uint64_t (*submit)(const uint64_t* handles, int n);  // the fence value that completes with it
    int (*fence_wait)(uint64_t value, uint64_t timeout_ns);  // non-zero when reached
    uint64_t (*fence_done)();
    void (*present)(const tex_t* t, const int* crop, uint64_t at_ns);
    void (*finish)();
    void (*read_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row,
                        uint64_t img);
    void (*write_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                         uint64_t row, uint64_t img);
    void (*guest_written)(uint64_t addr, uint64_t size);
    void (*guest_read)(uint64_t addr, uint64_t size);
    void (*cpu_synced)(uint64_t fence);
    // The replay's answers, null where a back end has none: 1 when it replays on a thread of its
    // own (null: 0); the last submission whose replay has finished (null: nvn_sync_replayed());
    // the game flushed [off, off + size) of the pool (null: nothing).
    int (*replay_async)();
    uint64_t (*replayed_submits)();
    void (*pool_flushed)(pool_t* pool, uint64_t off, uint64_t size);
};

// The back ends linked into the program, one row each, named as their table.
struct GfxBackendRow {
    const char* name;
    const GfxBackend* table;
};
#define GFX_BACKEND(name, table) RT_ROW(kez_gfx_backend, GfxBackendRow) = {name, table}

// The active back end, chosen on the first call from the configuration's gpu and the same ever
// after: exactly "null" picks the null back end, anything else (unset included) the Vulkan one.
const GfxBackend* gfx_backend();
// The table that gfx_backend would choose for a KEZ_GPU value (null when that back end is not
// linked).
const GfxBackend* gfx_backend_for(const char* gpu);
// Makes t the active back end for the rest of the process (tests put their spy in place).
void gfx_backend_use(const GfxBackend* t);

#include "base/png_writer.h"  // rt_write_png, the writer of screenshots and dumps

// The graphics counters, changed atomically. Diagnostics number frames as frames + 1.
struct GfxStats {
    uint64_t frames;  // frames presented
    uint64_t nvn_calls;
    uint64_t nvn_distinct;
    uint64_t unimplemented;
    uint64_t validation_errors;
    uint64_t shader_failures;
    uint64_t draws_skipped;
};
// The one record of the system; the graphics back end's definition replaces the zero stand-in.
extern GfxStats gfx_counters;

// Registers a guest SystemEventType (already bound to a kernel event) for the emulated vsync to
// signal once a tick, and starts the "vsync" thread unless it runs (gfx_vsync.cpp); an event
// already registered is not added again; more than 16 stop the process.
void gfx_vsync_bind(uint64_t system_event);
// The scene's share of the output in thousandths when the upscaler sets it, else 0 (the caller
// applies its own render scale).
int vk_dlaa_scene_share();

// Screenshots the present thread takes: one of the next presented picture to path, or of the
// next n pictures named "%s-%02d.png" from prefix (a new series replaces a running one). A path
// (or a series' longest name) over 259 characters is refused with a line, as is a prefix over 251.
void gfx_shot_request(const char* path);
void gfx_shots_request(const char* prefix, int n);

// The emulated display refresh rate in Hz: KEZ_VSYNC_HZ when it lies between 30 and 240, else 60;
// read once (a rate other than 60 is logged then).
int gfx_vsync_hz();
// The present period while the game is in the background: 0 while the window has the focus or the
// user gave input within the last 10 s, else 1e9 / KEZ_BACKGROUND_FPS (0 when that is 0).
uint64_t gfx_background_period_ns();

// ---- what the GPU device and the replay engine ask of presentation ----
// The window's Vulkan pieces are the game window's (gfx_window.h), the presenter's calls the
// presenter's (vk_swapchain.cpp); the image-quality hooks not built yet are stand-ins, weak so
// that tests may put their own in place.

// Vulkan handles as vulkan.h declares them, so that this header needs no Vulkan header.
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
typedef struct VkImage_T* VkImage;
struct VkCtx;

// Brings the presenter up once: the device (its failure stops the process), the window, its
// surface and swapchain. Called before every picture.
void gfx_window_start();
// The frame rate and frame time for the window title, once a second (the game window's module):
// kept in tenths and shown once the window exists.
void gfx_window_fps(double fps, double frame_ms);
// Writes the instance extensions the window surface needs into names (at most cap) and returns
// their number: "VK_KHR_surface" and "VK_KHR_xlib_surface", also without a display (the device
// comes up first); 0 when cap is below 2.
int gfx_window_vk_extensions(const char** names, int cap);
// 1 when the queue family can present to the window's X screen; 1 while there is no window (the
// presenter checks the surface).
int gfx_window_vk_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family);
// Waits for the device to be idle and destroys what presentation made on it (nothing before the
// presenter started); the window stays, and the next picture starts the presenter again.
void gfx_window_release_vk();
// The presenter's swapchain-dirty flag (atomic): the swapchain must be made again before the next
// picture. The window sets it when its size changes.
extern int32_t gfx_swapchain_dirty;
// Pictures that may be recorded ahead of their flips: 2 before there is a swapchain, else the
// images that can surely be acquired without a present (at least 1, at most 10).
int vk_present_ahead_max();
// Presents the oldest picture of the flip queue; 1 when a picture went to the screen, 0 when
// there was none (the presenter dropped it, as it does while the window is minimised) or its
// present failed.
int vk_present_flip();
// Frame generation's vk_fg_frame and vk_fg_release are vk_fg.h's.
// HDR10 output (vk_hdr.cpp). The boolean setting KEZ_HDR, read once and cached.
int vk_hdr_wanted();
// The four HDR values of the support buffer: paper white over UI nits, peak over paper white
// (1 when the peak is not above the paper white), 0, 0.
void vk_hdr_support(float out[4]);
// A destroyed image: the tonemap inputs that name it are forgotten.
void vk_hdr_image_gone(VkImage image);
// Called for every loaded NVN2 fragment shader so that it may replace the module; changes nothing.
void vk_hdr_shader_swap(uint32_t** spirv, uint64_t* words);

// Hooks that have no effect in this system.
void rdoc_init();  // before the Vulkan instance is made
enum : int {
    VK_CRUMB_SUBMIT = 1,
    VK_CRUMB_SUBMIT_END = 2,
    VK_CRUMB_UPLOAD = 3,
    VK_CRUMB_UPLOAD_END = 4,
    VK_CRUMB_ASTC = 5,
    VK_CRUMB_PRESENT = 6,
    VK_CRUMB_PRESENT_END = 7,
};
void vk_crumb(VkCommandBuffer cb, int kind, uint64_t value);
void vk_crumbs_init(VkCtx* c);
void vk_crumbs_report();
void vk_pass_marks_report();
// The boolean setting KEZ_PASS_CRUMBS (NVIDIA diagnostic checkpoints wanted), read once.
int vk_pass_marks_want_nv();
