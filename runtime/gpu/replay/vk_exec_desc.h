// Descriptors of the draw code (part of the draw module): before a draw or dispatch is recorded,
// bind_resources turns the pipeline's bindings into descriptor payloads read from the replay's
// NVN bindings, through the buffer sources (uniform buffers by constant-buffer slot, storage
// buffers by an address held in a constant buffer, the c0 bank and the support buffer) and the
// texture sources (texture and image handles through cached sampled views, with placeholders for
// anything that does not resolve), and pushes them or writes them into an allocated set. Unchanged
// payloads are neither pushed nor written again. Its files: vk_exec_desc.cpp (binding, buffer
// sources), vk_exec_desc_tex.cpp (texture sources, placeholders, depth twins).
//
// Everything runs on the recording thread with that thread's draw context; the placeholder
// resources, the sampled-view cache, the storage placeholders and the depth twins are process-wide
// and used under the texture lock.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"

inline constexpr int DESC_SET_BYTES = DESC_MAX * 24;
inline constexpr int DESC_SUPPORT_BYTES = 1456;
inline constexpr int DESC_C0_BYTES = 2048;
inline constexpr int DESC_C0_IN_BYTES = 784;  // 16 storage, 16 uniform records, dispatch size, base instance
inline constexpr int DESC_TD = 8192;

// The write sinks: what written storage bindings get when they cannot be bound, so that nothing a
// shader writes shows up in a later read of the zero buffer or a sampled placeholder.
struct DescSinks {
    VkBuffer buf;
    VmaAllocation alloc;
    VkBufferView view;
};
const DescSinks* desc_sinks();
// While set on the calling thread, compare-sampled colour depth copies go through depth twins
// (bind_resources sets it for compute bindings).
void desc_twin_dispatch(int on);

// ---- binding ----

// bind_resources (vk_exec_draw_int.h) builds and binds every descriptor set of info for the next
// draw or dispatch (one recorded command in ex->recorded); more than 128 bindings, more than 1024
// descriptors or an unknown binding kind stop the process.

// A set of that layout from the command buffer's pools.
VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout);
// KEZ_BIND_STATS, read once.
int bind_stats_on();

// ---- buffer sources ----

// The descriptor of constant-buffer slot (0 c0, 1 the shader's own constants, 3-20 the bound
// uniform buffers) of NVN stage; the zero buffer when nothing usable is bound.
VkDescriptorBufferInfo ubo_info(VkExec* ex, int stage, int slot);
// The descriptor of a storage-buffer resource whose address a constant buffer holds; written: the
// shader writes it. The zero buffer (or, written, the write sink) when it cannot be bound.
VkDescriptorBufferInfo ssbo_info(VkExec* ex, int stage, const GfxShaderRes* r, int written);
// The 64-bit guest address in uniform buffer r->cbuf_slot of the stage at byte 4 * r->handle, as
// in-pass updates left it; 0 when it cannot be read (also when its bytes are not host memory).
uint64_t ubo_ptr(const VkExec* ex, int stage, const GfxShaderRes* r);
// Binds a guest range (use: VK_MUSE_UBO or VK_MUSE_SSBO) into *out: 1, else 0 (address 0, not
// resolvable, empty, or unaligned in device-local memory).
int bind_range(VkExec* ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use, int written,
               VkDescriptorBufferInfo* out);
// Binds a uniform range from the in-pass uniform overlays: 0 when no overlay of the current
// fence touches it.
int ub_bind(VkExec* ex, uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out);
// The support buffer's inputs for the next draw: the first viewport's size times the pass scale
// (the pass size outside a pass or without viewports) and the point size (1 when unset).
void support_inputs(const VkExec* ex, float in[3]);
// Fills a 1456-byte support buffer.
void support_fill(uint8_t* b, float w, float h, float point_size);
// Every bound buffer range reports its traffic here (memory class, VK_MUSE_*, bytes).
void count_use(int cls, int use, uint64_t n);
// Copies n guest bytes at addr into dst when they are host memory the CPU may read (an imported
// pool's span outside the GPU-only window): 1; else dst is zeroed and 0 returned.
int desc_read_host(uint64_t addr, uint64_t n, void* dst);

// The KEZ_FIX_C0 switch (the c0 bank is made) and the NVN stage of a store stage code.
int desc_fix_c0();
int desc_nvn_stage(int s);

// ---- texture sources ----

// The descriptor of handle h (texture id low 20 bits, sampler id above; 0: nothing bound);
// storage for image descriptors. Texture lock held.
void tex_info(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate, VkDescriptorImageInfo* out);
// The same without the memo, also giving the image looked up (null when none).
void tex_info_full(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate,
                   VkDescriptorImageInfo* out, VkImage* image);

// A 1x1 placeholder image of kind in fmt, cleared to zero on an upload command buffer.
void make_dummy(int kind, VkFormat fmt, VkImage* image, VmaAllocation* alloc, VkImageView* view, VkImageView* sview);

// ---- hooks of the uniform-update and snapshot code (stand-ins until those exist) ----

// The in-pass uniform updates of the current fence over the 8 bytes at addr: 1 with *v when the
// newest update touching them covers all 8, else 0 (also when one covers them only partly).
int ub_upd_value(const VkExec* ex, uint64_t addr, uint64_t* v);
// Applies the in-pass updates of the current fence (oldest first) over n bytes at addr held in dst.
void ub_upd_apply(const VkExec* ex, uint64_t addr, uint64_t n, uint8_t* dst);
// A uniform snapshot of this submission covering [addr, addr + n) at an offset that is a multiple
// of align: 1 with *out; the snapshot bytes of a range, or null.
int ub_snap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out);
const void* ub_snap_bytes(uint64_t addr, uint64_t n);
// A shader writes [addr, addr + n): snapshots covering it stop being used.
void ub_snap_drop(uint64_t addr, uint64_t n);
// A shader is about to write [addr, addr + n) through a storage binding: a pending overlay copy
// into that range must be recorded (barrier) before it.
void ub_write_order(VkExec* ex, uint64_t addr, uint64_t n);
// The merged copy ub_bind falls back to: n bytes of transient memory holding the snapshot bytes,
// else the guest bytes when they are host memory, else zeros, with the in-pass updates applied;
// marks the build volatile. Always 1.
int ub_merged_copy(VkExec* ex, uint64_t addr, uint64_t n, VkDescriptorBufferInfo* out);

// Another GPU writer writes [addr, addr + n) in this submission.
void vk_exec_ub_foreign(VkExec* ex, uint64_t addr, uint64_t n);

// ---- tests ----
// The storage placeholders of other formats made so far.
int desc_storage_dummies();
// What the last texture view looked up described (type, format, levels, layers).
void desc_last_view(VkImageViewCreateInfo* out);
// Test seam: the answer whether the device compares a colour format under a compare sampler
// (-1: ask the device).
void desc_twin_compares_seam(int answer);

// ---- descriptor build skip (vk_exec_skip) ----

// KEZ_BIND_SKIP, read once: 0 off, 1 skip (default), 2 check.
int bind_skip_on();
// A graphics build of bind_resources begins: 1 when it is skipped (its census reported again, one
// command counted), else the build goes on with the skip's bookkeeping started.
// d: the calling thread's draw context.
int skip_begin(VkExec* ex, const VkPipeInfo* info, DrawCtx* d);
// After the build: whether its descriptors may be kept; in check mode, whether a skip would have
// been right (else the process stops). payloads: the call's n descriptors.
void skip_end(VkExec* ex, const VkPipeInfo* info, const VkDescSlot* payloads, uint32_t n);

// A storage buffer whose address a uniform buffer holds.
struct RsPtr {
    int st;
    const GfxShaderRes* res;
};
// What the descriptors of one layout read; made once per VkPipeInfo and kept.
struct RsList {
    int n;
    uint32_t bytes;
    uint8_t sup, c0, ok, np;
    RsPtr p[4];
    RsRange* r;
};
// The list of info (the calling thread's), and whether the signature of the next build equals the
// previous one's.
const RsList* rs_list(const VkExec* ex, const VkPipeInfo* info);
int bind_sig(const VkExec* ex, const VkPipeInfo* info);
// The overlay word's source: the serial of the newest uniform overlay over [addr, addr + n) (0:
// none, in vk_exec_ub.h), and whether overlays are active.
int ov_active();
