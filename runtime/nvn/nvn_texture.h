// NVN texture and sampler pools, textures, views and samplers: global IDs for the descriptors the
// game registers, the host records in the game's builder, texture and sampler storage, and the
// CPU texel transfers.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"

// In the game's texture builder.
struct tex_builder_t {
    void* dev;
    nvn_texdesc d;
    pool_t* pool;
    int64_t off;
    uint8_t has_layout;
    uint8_t layout[8];
    const uint8_t* pkg_data;
};
static_assert(sizeof(tex_builder_t) == 88 && offsetof(tex_builder_t, pool) == 48);
static_assert(offsetof(tex_builder_t, has_layout) == 64 && offsetof(tex_builder_t, pkg_data) == 80);

// In the game's sampler builder.
struct samp_builder_t {
    void* dev;
    samp_par p;
};
static_assert(sizeof(samp_builder_t) == 56 && offsetof(samp_builder_t, p) == 8);

// In the game's sampler storage.
struct samp_t {
    uint32_t magic;  // NVN_MAGIC_SMP
    samp_par p;
};
static_assert(sizeof(samp_t) == 48 && offsetof(samp_t, p) == 4);

// Global ID spaces: the widths of the handle fields.
inline constexpr int32_t NVN_TEX_IDS = 0x100000;
inline constexpr int32_t NVN_SAMP_IDS = 4096;
inline constexpr int NVN_DPOOLS_MAX = 32;

// The first global ID of a registered texture or sampler pool; 0 for null, an unregistered pool
// or an empty table. No lock: entries are published whole with release stores.
int32_t nvn_tex_pool_base(const void* pool);
int32_t nvn_samp_pool_base(const void* pool);

// Byte offset of a view inside the texture's storage (0 for a null view).
uint64_t nvn_tex_view_offset(const tex_t* t, const view_t* v);

// Tells the back end the texture object's GPU side may be dropped.
void tex_release(const tex_t* o);
