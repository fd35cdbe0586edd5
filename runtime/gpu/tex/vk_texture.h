// The texture cache: the NVN front end's textures as Vulkan images. Texture slots indexed by the
// global texture ID, with a per-slot lookup cache and change tokens; cache entries (one Vulkan
// image each) keyed by storage address and description; the creation of their images.
//
// Everything runs under the one recursive texture lock: the functions without _locked take it
// themselves; the _locked ones, and every use of a returned VkTexImage*, need the caller to hold
// it (vk_texture_lock around a binding pass). Across lock releases keep only IDs and tokens.
//
// The module's files: vk_tex_cache (slots, entries, lookup), vk_tex_image (image creation and
// first content), vk_tex_release (released entries, drops under video-memory pressure,
// destruction and the cache's diagnostics), vk_texture (its rows in the tables of the sub-layers
// below, and the table of what it asks of the replay).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/rows.h"
#include "nvn/nvn_records.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/tex/vk_formats.h"

// What the replay engine sees of an entry: the first member of Tex, so both share an address.
struct VkTexImage {
    VkImage image;
    VkFormat format;              // as created
    VkImageType type;
    VkImageViewType view_type;    // of a full view
    uint8_t cube_views;           // created cube-compatible
    VkImageAspectFlags aspect;    // 1 colour, 2 depth, 4 stencil, 6 both
    VkImageUsageFlags usage;      // what views may rely on (may be narrower than the creation usage)
    uint32_t width, height, depth;  // level 0 as created (after the shadow-map scale)
    uint32_t levels, layers;
    uint32_t samples;
    uint64_t addr;       // guest address of the storage
    uint8_t alpha_one;   // alpha reads as one
    uint8_t chan[4];     // the format mapping's component remap
    uint8_t mirrored;    // content lives in CPU-visible guest memory and is uploaded from it
    uint8_t gpu_owned;   // the GPU wrote the image: no longer uploaded from storage
    uint8_t bound;       // the image aliases pool memory
    uint8_t block_views; // created for uncompressed views of a BC format
    uint8_t swz[4];      // the description's swizzle, identity 2 3 4 5 when it gives none
    uint8_t fb_usage;    // carries the attachment-feedback-loop usage
    uint8_t fb_learned;  // the replay found it sampled while an attachment
    uint16_t nvn_format;
    uint8_t scale;       // extent multiplier applied at creation
    uint8_t gone;        // destroyed; the image waits for deferred destruction
};

// The identity of an entry: 64 bytes, compared and hashed whole; padding always zero.
struct TexKey {
    uint64_t addr;
    nvn_texdesc d;
    uint8_t has_layout;
    uint8_t layout[8];
    uint8_t pad[7];
};
static_assert(sizeof(TexKey) == 64);

// A cache entry: allocated zero-filled, never moved, freed only through deferred freeing.
// Write generations are 64-bit: a 32-bit one wraps and its comparisons then miss writes.
struct Tex {
    VkTexImage pub;
    TexKey key;
    tex_t t;  // the latest tex_t that resolved to this entry
    TexVkFormat f;
    VmaAllocation alloc;     // own memory; null when the image aliases pool memory
    VmaAllocation bound_to;  // the pool allocation the image is bound into; null for own memory
    uint64_t wgen;           // guest-write generation at the last upload check
    uint32_t checked;        // submission epoch of the last upload check
    int uploaded;
    int released;
    uint32_t n_up;
    uint32_t cpu_stamp;  // moves with every upload and every texel write into the image
    int last_ch;
    Tex* next_at;  // next entry at the same storage address, newest first
    uint8_t gpu_dirty;
    uint64_t gpu_gen;
    uint64_t gpu_seq;
    uint64_t gpu_fence;
    uint64_t run_frame;
    uint8_t run;
    uint64_t wr_fence;
    uint8_t listed;
    uint8_t* snap;
    uint8_t* edge;    // the storage bytes of the partly filled pages at the last GPU write
    uint8_t edge_ok;
    uint32_t wt_n;
    Tex* rel_prev;
    Tex* rel_next;
    uint64_t rel_ms;
    uint64_t rel_bytes;
    uint64_t use_seq;
    uint64_t rel_seq;
};

// The description's swizzle; identity (R, G, B, A = 2, 3, 4, 5) when it gives none.
inline void tex_desc_swizzle(const nvn_texdesc& d, uint8_t sw[4]) {
    sw[0] = (uint8_t)d.swizzle_r;
    sw[1] = (uint8_t)d.swizzle_g;
    sw[2] = (uint8_t)d.swizzle_b;
    sw[3] = (uint8_t)d.swizzle_a;
    if (!sw[0] && !sw[1] && !sw[2] && !sw[3]) {
        sw[0] = NVN_TEXTURE_SWIZZLE_R;
        sw[1] = NVN_TEXTURE_SWIZZLE_G;
        sw[2] = NVN_TEXTURE_SWIZZLE_B;
        sw[3] = NVN_TEXTURE_SWIZZLE_A;
    }
}

// Keys equal apart from the description's twelve swizzle bits.
inline bool tex_key_same_but_swizzle(const TexKey& a, const TexKey& b) {
    TexKey x = a, y = b;
    x.d.swizzle_r = x.d.swizzle_g = x.d.swizzle_b = x.d.swizzle_a = 0;
    y.d.swizzle_r = y.d.swizzle_g = y.d.swizzle_b = y.d.swizzle_a = 0;
    return !memcmp(&x, &y, sizeof x);
}

// One per texture ID.
struct TexSlot {
    Tex* ce;          // cached resolution
    uint32_t cgen;    // address-bucket generation the cache was made under
    uint32_t cepoch;  // epoch of the slot's last upload check
    view_t cview;     // the view to use with the cached entry
    uint8_t chas_view;
    uint8_t used;
    uint8_t has_view;
    view_t v;
    tex_t t;
};

// Texture IDs are below this.
inline constexpr int VK_TEX_SLOTS_MAX = 0x100000;

// ---- the cache (vk_tex_cache) ----

void vk_texture_lock();
void vk_texture_unlock();
// The back end's texture_register: IDs above 0xFFFFF (negative ones too) stop the process.
void vk_texture_register(int id, const tex_t* t, const view_t* v);
// The image behind a texture ID, or null (ID out of range, unused slot, no image possible).
// With view and has_view: the view to use with the image; with only one of them: the registered
// view or has_view.
const VkTexImage* vk_texture_by_id_locked(int id, view_t* view, int* has_view);
const VkTexImage* vk_texture_by_id(int id, view_t* view, int* has_view);
// The image of a texture record, or null without storage or image.
const VkTexImage* vk_texture_get(const tex_t* t);
// Moves on every registration and on every entry created, taken back, released or destroyed.
// No lock: callers only decide with it whether to look again.
uint32_t vk_texture_slots_gen();
// The slot's registration serial (high 32 bits) and its address bucket's generation (low 32
// bits); 0 for an ID never registered or out of range. No lock.
uint64_t vk_texture_slot_token(int id);
// The four raw swizzle fields of the slot's description: 1 for a used slot, else 0.
int vk_texture_slot_swz(int id, uint8_t swz[4]);

// Module-internal, lock held.
void make_key(const tex_t* t, TexKey* k);
// The entry with t's exact key (taken back when released), else a new one; null without image.
Tex* entry_of(const tex_t* t);
// The bucket of a storage address among the 4096 generations.
uint32_t vk_texture_bucket(uint64_t addr);
// Counts a change of the entries at addr: slots_gen and the address bucket's generation.
void vk_texture_bump(uint64_t addr);
// The entries at an address, newest first (null when none); the head is replaced or removed.
Tex* vk_texture_chain(uint64_t addr);
void vk_texture_chain_set(uint64_t addr, Tex* head);
// Removes the key from the key map.
void vk_texture_key_drop(const TexKey* k);
// The entry with exactly this key, live or released; null when none.
Tex* vk_texture_find(const TexKey* k);
// Calls fn for every entry, live and released.
void vk_texture_each(void (*fn)(Tex* e, void* arg), void* arg);
// The use counter's current value (entries created or taken back since have a higher use_seq).
uint64_t vk_texture_use_now();

// An index of all entries sorted by storage address: for each position, end is the running
// maximum of address plus layout size up to it.
struct AddrIndex {
    Tex** e;
    uint64_t* end;
    int n;
};
// 0 when the memory for it cannot be had; free with vk_texture_addr_index_free.
int addr_index(AddrIndex* x);
void vk_texture_addr_index_free(AddrIndex* x);
int tex_by_addr(const void* a, const void* b);

// Rate-limited log lines of the cache: each kind at most 16 times, as "vk: " and the text.
enum : int {
    TEXLOG_NO_FORMAT = 0,
    TEXLOG_FEATURES,
    TEXLOG_NO_ALIAS,
    TEXLOG_CREATE_FAILED,
    TEXLOG_BLOCK_3D,
    TEXLOG_NO_LAYOUT,
    TEXLOG_PARTS,
    TEXLOG_ASTC_DECLINED,
    TEXLOG_ASTC_CHECK,
    TEXLOG_WB_NEIGHBOUR,
    TEXLOG_READ_INVALID,
    TEXLOG_WRITE_INVALID,
    TEXLOG_READ_ASTC,
    TEXLOG_PACKED_DS,
    TEXLOG_WRITE_OUTSIDE,
    TEXLOG_READ_SCALED,
    TEXLOG_WRITE_UNMAPPED,
    TEXLOG_ATLAS_UNREADABLE,
    TEXLOG_SAMPLES,
    TEXLOG_KINDS = 32,
};
void log_limited(int kind, const char* fmt, ...) RT_PRINTF(2, 3);

// ---- image creation (vk_tex_image) ----

// The GPU-only window, where pools the CPU cannot reach have their addresses.
inline bool tex_gpu_only(uint64_t addr) { return addr >= 0x8000000000ull && addr < 0x9000000000ull; }

// KEZ_TEX_ALIAS (default 1): a new image at the address of a live one takes its GPU-written content.
int vk_texture_alias_on();
// KEZ_SHADOW_SCALE (default 2, 1 to 4): scale of shadow-map arrays.
int vk_texture_shadow_scale();
// Makes a new entry and its image; null when none can be made. Without defer_init the image is
// initialised at once; with it, the caller gives it its first content (vk_texture_first_content).
Tex* create_tex(const tex_t* t, const TexKey* k, int defer_init);
// The first content of a new entry made with defer_init, given the first live entry at its
// address (the chain, newest first): a compatible live image's GPU-written content, else zeros.
void vk_texture_first_content(Tex* e, Tex* chain);
int alias_compatible(const Tex* e, const Tex* src);
int alias_has_gpu_content(const Tex* src);
// 1 when the copy was recorded.
int alias_copy(Tex* e, Tex* src);
// The image's move to GENERAL (its layout for life) and its clear.
void init_image(Tex* e, VkCommandBuffer cb);
int bind_pool_memory(VkCtx* c, Tex* e, VkImage img, uint64_t guest_size);
// Device probes: the format properties cover the create info; the size the device would give it.
int block_views_ok(const VkImageCreateInfo* ci);
VkDeviceSize image_size(const VkImageCreateInfo* ci);

// Bytes per block of the image's texels as uploads and copies see them, with the block size; 0
// when no block copy is possible.
int img_block(const Tex* e, int* bw, int* bh);

// Outcomes of alias first content, since the last reset.
struct TexAliasStats {
    uint64_t copied, upload, uninit;
};
TexAliasStats vk_texture_alias_stats(int reset);

// ---- released textures and destruction (vk_tex_release) ----

// The back end's texture_release: the guest released the texture. Its entry keeps its image on
// the released list (release order) for a later registration with the same key; at most 2048
// stay there, the oldest one not holding unwritten GPU content going first. Nothing for a null
// texture, one without storage or without an entry, or one already released.
void vk_texture_release(const tex_t* t);
// Destroys an entry: out of the maps, its chain and the released list, image and record to
// deferred destruction.
void destroy_tex(Tex* e);
// Destroys every entry whose storage address is in [lo, lo + size) or whose image is bound into
// alloc (when not null): a pool is going away.
void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc);

// Entries and their own memory (VMA allocation sizes), for the memory census (VkTexCensus,
// vk_memory.h).
void vk_texture_census(VkTexCensus* s);
// The released-texture log lines ("mem: released frame ..."); nothing without a device.
void vk_texture_released_log(uint64_t frame);
// For a frame dump's binding description: the entry's upload count, its last page-change answer,
// and whether its storage was written since the last upload (the write watch's answer: 1 written,
// -1 untracked; 0 for an entry not mirrored or never uploaded). Null outputs are skipped.
void vk_texture_debug(const VkTexImage* img, uint32_t* uploads, int* last_change, int* pages_written);
// The clock behind the coarse millisecond clock of the released list (nanoseconds); null gives
// the platform's. Tests drive the ages of released entries with it.
void vk_texture_clock_set(uint64_t (*now_ns)());

// Module-internal, lock held.
// The per-submission part of the released list: sets the coarse clock, runs the drops on every
// 8th epoch, writes the periodic perf lines.
void vk_texture_released_pass(uint32_t epoch);
// A released entry found by its key becomes live: counted, off the list and its byte total.
void vk_texture_released_take_back(Tex* e);
// A new entry: counted when its key was dropped under pressure before.
void vk_texture_released_recreated(const Tex* e);

// What the texture cache asks of the replay above it (gpu/replay): slots filled at link time by its
// rows (VK_TEX_CLIENT), each slot by one row, called on the caller's thread. A slot nobody fills
// answers as outside a walk (0, null).
struct VkTexClients {
    // The timeline value of the submission the calling thread records, else 0; a texture the GPU
    // wrote this frame (the frame's log line, trace bit gfx).
    uint64_t (*replay_recording_fence)() = nullptr;
    void (*replay_frame_written)(const tex_t* t) = nullptr;
    // Copies into the walk's command buffer: begin (null when the calling thread records no walk;
    // *reopen tells end what to restore), a transfer buffer of size bytes freed once those
    // commands have run (null on failure), end.
    VkCommandBuffer (*replay_inline_begin)(int* reopen) = nullptr;
    VkBuffer (*replay_inline_buffer)(VkDeviceSize size) = nullptr;
    void (*replay_inline_end)(int reopen) = nullptr;
    // An entry's image is about to be destroyed: the replay's views of it go.
    void (*replay_image_gone)(VkImage image) = nullptr;
};
#define VK_TEX_CLIENT(...) RT_ROW(kez_vk_tex_client, VkTexClients) = __VA_ARGS__
// The merged slots, made on the first call (a slot filled twice stops the process); read-only after.
const VkTexClients* vk_tex_clients();
