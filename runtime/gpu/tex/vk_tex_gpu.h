// GPU-written textures (the texture cache's): textures the GPU wrote, their write-back into guest
// storage when the game reads it or catches up with the GPU, and the texel transfers ReadTexels
// and WriteTexels. The back end waits for the fences these functions name before it calls the
// write-backs and transfers, so the GPU work they read is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvn/nvn_records.h"
#include "gpu/device/vk.h"

struct Tex;
struct VkTexImage;

// The GPU writes this texture in the submission being recorded: its entry becomes GPU-owned and,
// when mirrored, dirty and listed.
void vk_texture_gpu_written(const tex_t* t);
// A storage image bound for writing in the submission being recorded. Texture lock held.
void vk_texture_storage_bound_locked(const VkTexImage* img);
// The fence to wait for before reading the texture's image; 0 when it has no entry.
uint64_t vk_texture_last_write(const tex_t* t);
// 1 when a dirty GPU-written texture overlaps [addr, addr + size). Takes only the list's lock.
int vk_texture_cpu_stale(uint64_t addr, uint64_t size);
// The highest GPU-write fence of the dirty textures overlapping the range; 0 when none.
uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size);
// Writes the dirty textures overlapping the range back into guest memory.
void vk_texture_write_back(uint64_t addr, uint64_t size);
// Some dirty texture waits for a CPU sync. No lock.
int vk_texture_small_dirty();
// The write-back at a CPU sync that reached fence: dirty textures up to KEZ_WB_FENCE_LIMIT bytes,
// and larger ones not drawn in each of the last 16 frames.
void vk_texture_write_back_small(uint64_t fence);
// ReadTexels and WriteTexels: a box between the texture and rows row bytes apart, images img
// bytes apart (0: tight). Invalid boxes are logged; a read then writes nothing, a read that
// cannot be served writes zeros.
void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row,
                    uint64_t img);
void vk_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                     uint64_t img);
// The bytes a box spans in the caller's buffer; 0 for an invalid box.
size_t vk_texture_texel_span(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img);

// ---- the texture cache's own use, texture lock held ----

// A transfer box resolved against its texture.
struct Region {
    uint32_t level, layer0;
    uint32_t nz;  // slices or layers, at least 1
    int is3d;
    uint32_t bw, bh, bpb;
    uint64_t wb, hb;   // bytes per block row of the box, block rows
    uint64_t row, img; // the caller's pitches, defaulted
    uint64_t x0;       // byte offset of the box in a block row
    uint32_t y0;       // first block row
};
// A pending image-to-buffer read.
struct TexRead {
    VkBuffer sb;
    VmaAllocation sa;
    uint8_t* stg;
    VkDeviceSize slice;
    uint32_t ib;  // bytes per image texel when the image holds expanded RGB, else 0
    uint32_t w;
};
// False for a box that is invalid or leaves its level, layers or slices.
bool region_of(const Tex* e, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img, Region* g);
// Records the read into an upload batch; false when refused (ASTC, packed depth-stencil, a level
// or layers the image lacks).
bool texels_read_record(Tex* e, const Region& g, const NVNcopyRegion* r, TexRead* t);
// After the batch finished: the texels into dst at the region's pitches; frees the staging.
void texels_read_take(const Tex* e, const Region& g, const TexRead& t, uint8_t* dst);
// Writes the box into the image and waits for it; false when refused.
bool image_texels(Tex* e, const Region& g, const NVNcopyRegion* r, const uint8_t* src, int write);
// The guest wrote the texture's storage since its GPU write (a neighbour's write to a shared page
// does not count where the copied bytes tell them apart).
int storage_rewritten(const Tex* e);
void write_back_n(Tex** v, int n);
// Entries the guest rewrote since their GPU write lose their dirt unwritten; the rest are written
// back, oldest GPU write first. The GPU writes must have been handed to the queue.
void write_back_list(std::vector<Tex*>& v);
// The entry is being destroyed: out of the list, its storage copies freed.
void tex_gpu_forget(Tex* e);

// Records the clear of a texture box into cb (the replay's), reported as a GPU write: 1 when
// recorded; 0 for what a clear of the image cannot do (part of a level, masked channels, depth).
int vk_texture_clear_record(VkCommandBuffer cb, const tex_t* t, const view_t* v, const NVNcopyRegion* r,
                            const VkClearColorValue* c, int mask);
