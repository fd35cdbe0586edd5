// The draw path's hooks, armed in one word: each hook's module raises its bit while it has something
// to do at a draw (a setting on, a probe, dump or query running, a tracked target) and lowers it
// when it has not, so that a draw with every hook idle tests one word and calls none of them.
// Bits of settings read on first use start raised: the hook's first call reads the setting and
// lowers the bit when it is off. A module raises its bit before the store that arms it and lowers
// it after the store that disarms it (vk_draw_hooks_store), so that any thread's draw that reads
// the word after the arming store's thread raised it calls the hook; the draw reads the word once.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "base/rows.h"

enum : uint32_t {
    VK_HOOK_PROBE = 1u << 0,   // the vertex probe (KEZ_PROBE_VS)
    VK_HOOK_DLAA = 1u << 1,    // DLAA on: its per-draw camera search
    VK_HOOK_DLAA_UP = 1u << 2, // DLAA upscaled this frame: the game's FXAA draw is skipped
    VK_HOOK_DUMP = 1u << 3,    // a frame dump armed
    VK_HOOK_HDR = 1u << 4,     // HDR target tracking
    VK_HOOK_OQ = 1u << 5,      // an occlusion query counting
    VK_HOOK_STATS = 1u << 6,   // bind statistics (KEZ_BIND_STATS)
    VK_HOOK_SKIP_VS = 1u << 7, // draws of named vertex shaders skipped (KEZ_SKIP_VS)
};
// Raised at start: the hooks whose setting is read on first use.
inline constexpr uint32_t VK_HOOK_UNREAD = VK_HOOK_PROBE | VK_HOOK_STATS | VK_HOOK_SKIP_VS;

extern uint32_t vk_draw_hooks;  // atomic

inline uint32_t vk_draw_hooks_now() { return __atomic_load_n(&vk_draw_hooks, __ATOMIC_ACQUIRE); }
inline void vk_draw_hooks_raise(uint32_t bits) { __atomic_fetch_or(&vk_draw_hooks, bits, __ATOMIC_SEQ_CST); }
inline void vk_draw_hooks_lower(uint32_t bits) { __atomic_fetch_and(&vk_draw_hooks, ~bits, __ATOMIC_SEQ_CST); }
// The bits follow the flag *f (an atomic int other threads store to with seq_cst): set from the
// value read, until a read after the setting finds the same value, so that whichever of racing
// stores and followings come last, the bits end as the flag ends.
inline void vk_draw_hooks_follow(uint32_t bits, const int* f) {
    for (int v = __atomic_load_n(f, __ATOMIC_SEQ_CST);;) {
        if (v) vk_draw_hooks_raise(bits);
        else vk_draw_hooks_lower(bits);
        const int now = __atomic_load_n(f, __ATOMIC_SEQ_CST);
        if (!now == !v) return;
        v = now;
    }
}
// Stores v to the module's flag *f with its bits: raised before a store that arms, so that a flag
// set finds its bits raised, and followed after every store.
inline void vk_draw_hooks_store(uint32_t bits, int* f, int v) {
    if (v) vk_draw_hooks_raise(bits);
    __atomic_store_n(f, v, __ATOMIC_SEQ_CST);
    vk_draw_hooks_follow(bits, f);
}

// The replay's hooks into the layers above it (the upscaler, HDR output): slots filled at link time
// by their modules' rows (VK_REPLAY_HOOKS), each slot by one row. A slot nobody fills does what the
// hook does when its feature is off: nothing, or 0. Called where the replay called the hook by name,
// on the same threads; each keeps its own state and locks.
struct VkExec;
struct GfxShader;
struct VkPipeInfo;
struct VkReplayHooks {
    // the upscaler (DLSS/DLAA)
    int (*up_available)() = nullptr;
    uint64_t (*up_evals)() = nullptr;
    uint32_t (*up_due)() = nullptr;  // the hook bits it has work for now
    void (*up_draw)(VkExec* ex) = nullptr;
    void (*up_pass)(VkExec* ex) = nullptr;
    void (*up_viewport)(VkExec* ex, VkViewport* v) = nullptr;
    const GfxShader* (*up_fs_swap)(const GfxShader* fs) = nullptr;
    int (*up_skip_draw)(VkExec* ex, const GfxShader* fs) = nullptr;
    void (*up_submission_end)(VkExec* ex) = nullptr;
    int (*up_mvprev_on)() = nullptr;
    int (*up_prev_camera)(VkDescriptorBufferInfo* out, float* jitter) = nullptr;
    // HDR output
    int (*hdr_wanted)() = nullptr;
    void (*hdr_support)(float out[4]) = nullptr;
    void (*hdr_image_gone)(VkImage image) = nullptr;
    void (*hdr_draw)(VkExec* ex, const VkPipeInfo* info, const GfxShader* fs) = nullptr;
};
#define VK_REPLAY_HOOKS(...) RT_ROW(kez_vk_replay_hooks, VkReplayHooks) = __VA_ARGS__
// The merged slots, made on the first call (a slot filled twice stops the process); read-only after.
const VkReplayHooks* vk_replay_hooks();

// HDR tracking of draws: turns 1 at the first present with HDR wanted (stored by the HDR module
// through vk_draw_hooks_store, read atomically); from then on every draw goes to hdr_draw.
extern int vk_hdr_track;
// The light target that the upscaler upscaled in its place (upscaling without a tone-mapped target)
// and the view of the upscaled picture that the replay samples instead; written by the upscaler,
// cleared every frame.
extern VkImage vk_dlaa_swap_img;
extern VkImageView vk_dlaa_swap_view;
