// The records of DLSS/DLAA shared by its two source files and nothing else (other modules use
// vk_dlaa.h): vk_dlaa.cpp loads NGX and answers whether DLSS is there, recognises the scene,
// jitters it and captures its camera, and swaps the game's FXAA; vk_dlaa_eval.cpp makes the work
// images, the motion vectors and masks, and records DLSS's evaluation (vk_dlaa_eval.h).
//
// The names live in namespace vk_dlaa_int so that they meet no other module's at link time.
#pragma once

#include <cstdint>

#include "base/atomics.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_exec.h"
#include "platform/platform.h"
#include "present/vk_kit.h"

namespace vk_dlaa_int {

using NgxResult = int32_t;
inline bool failed(NgxResult r) { return ((uint32_t)r & 0xFFF00000u) == 0xBAD00000u; }

struct NgxParam;
using SetPFn = void (*)(NgxParam*, const char*, void*);
using SetIFn = void (*)(NgxParam*, const char*, int32_t);
using SetUFn = void (*)(NgxParam*, const char*, uint32_t);
using SetFFn = void (*)(NgxParam*, const char*, float);
using GetPFn = NgxResult (*)(NgxParam*, const char*, void**);
using GetIFn = NgxResult (*)(NgxParam*, const char*, int32_t*);
using GetUFn = NgxResult (*)(NgxParam*, const char*, uint32_t*);
using GetFFn = NgxResult (*)(NgxParam*, const char*, float*);
struct NgxParam {
    void* const* slot;  // 17 entries
};
enum : int { SET_P = 0, SET_I = 3, SET_U = 4, SET_F = 6, GET_P = 8, GET_I = 11, GET_U = 12, GET_F = 14 };

using InitFn = NgxResult (*)(uint64_t, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
                             PFN_vkGetInstanceProcAddr, PFN_vkGetDeviceProcAddr, int32_t, const void*);
using ReqExtFn = NgxResult (*)(uint32_t*, const char* const**, uint32_t*, const char* const**);
using ParamOutFn = NgxResult (*)(NgxParam**);
using DestroyFn = NgxResult (*)(NgxParam*);
using CreateFn = NgxResult (*)(VkCommandBuffer, int32_t, NgxParam*, void**);
using EvaluateFn = NgxResult (*)(VkCommandBuffer, void*, NgxParam*, void*);
using ReleaseFn = NgxResult (*)(void*);

struct Ngx {
    void* core;
    InitFn init;
    ReqExtFn req_ext;
    ParamOutFn caps;
    ParamOutFn alloc_params;
    DestroyFn destroy_params;
    CreateFn create;
    EvaluateFn evaluate;
    ReleaseFn release;
    int tried, loaded, available, probed;
};
extern Ngx N;

// ---- scene recognition ----

inline constexpr int F_RGBA8 = 37, F_RGBA8_SRGB = 43, F_BGRA8 = 44, F_BGRA8_SRGB = 50, F_A2B10G10R10 = 64,
                     F_RGBA16F = 97, F_B10G11R11 = 122, F_D32 = 126, F_D32S8 = 130;
inline int scene_depth(VkFormat f) { return (int)f == F_D32 || (int)f == F_D32S8; }
inline int hdr_format(VkFormat f) { return (int)f == F_B10G11R11 || (int)f == F_RGBA16F; }
inline int ldr_view(VkFormat f) {
    switch ((int)f) {
    case F_RGBA8:
    case F_RGBA8_SRGB: return F_RGBA8;
    case F_BGRA8:
    case F_BGRA8_SRGB: return F_BGRA8;
    case F_A2B10G10R10: return F_A2B10G10R10;
    default: return 0;
    }
}

// One slot of the work-image cache: the motion vectors, masks and DLSS output of one pair of
// scene and output sizes, with the DLSS feature made for them.
struct Size {
    uint32_t w, h, ow, oh;
    VkKitImage out, mv, mask, chars[2];
    int32_t chars_cur, chars_ok;
    void* feat;
    uint64_t used;
};

struct Dlaa {
    VkExecTarget color, depth, ldr, ids;
    int armed, done, gbuf, ended, up, ldr_ok, ids_ok;
    int failed, reset;
    uint64_t evals, frames_missed, holds, snapshots;
    VkImage jdepth;
    float jx, jy, ux, uy;
    uint32_t jframe;
    int jit_ok, jit_used, hold;
    uint64_t cam_addr;
    int cam_prev_ok, mv_ready, mv_masked, mv_made;
    int on, preset, preset_dirty;
    uint32_t cfg_seen;
    // the work images, the evaluation's state and counters
    Size sizes[5];
    Size* last;
    VkImage last_color;
    NgxParam* params;
    uint64_t why[3], last_eval_ns, mv_frames, masked, mv_none;
    // the motion pass
    VkKitLayout mv_layout;
    VkPipeline mv_pipe[3];  // without the characters' mask, with it, with it carried over
    VkSampler mv_samp;
    int mv_ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitBuffer cam;  // the camera blocks; camb is its buffer, read by other threads
    VkBuffer camb;
    int cam_slot;
    VkKitBuffer mvm;
    uint32_t mvm_slot;
    uint64_t mvm_fence[16];  // the submission that last used each ring slot
    uint64_t ring_waits;
    double cam_prev[16];
};
Dlaa fresh_dlaa();
extern Dlaa D;

// The replay's hooks (pass, draw, submission end) and the frame hook, called by whichever thread
// presents, share the per-frame flags: each takes this lock for its whole run. The viewport hook
// (slice workers too), the FXAA draw's skip and the previous-camera query read their few fields
// atomically instead.
extern PlatMutex g_lock;

struct Locked {
    Locked() { plat_mutex_lock(&g_lock); }
    ~Locked() { plat_mutex_unlock(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// D.up and D.on are stored under the lock, each with the draw hook bit that follows it.
void dlaa_put_up(int v);

extern char g_watch_mode[32];
extern int g_watch_set;
extern int g_bias_on;
extern int g_jitter_knob;

// DLSS runs: NGX offers it, nothing failed, and the setting is on.
int active();
// The output size the game set (0 x 0 unset).
void out_size(uint32_t* w, uint32_t* h);
// DLSS's output size for a w x h scene: the game's output size where the scene is smaller, else
// the scene's own.
void dlss_out(uint32_t w, uint32_t h, uint32_t* ow, uint32_t* oh);

}  // namespace vk_dlaa_int
