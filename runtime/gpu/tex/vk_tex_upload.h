// Texture uploads (the texture cache's): the submission epoch, the checks that decide when a
// mirrored entry is filled again from its guest storage, and the upload itself.
#pragma once

#include <cstdint>

struct Tex;
struct TexSlot;

// The current submission epoch (from 1, advanced by vk_texture_new_submit, never 0). No lock.
uint32_t vk_texture_epoch();
// The texture cache's per-submission pass, before a submission is recorded: advances the epoch,
// sets the coarse clock of the released list and runs its drops on every 8th epoch.
void vk_texture_new_submit();

// What the uploads did so far; read under the texture lock.
struct VkTexUploadStats {
    uint64_t uploads;      // first uploads of an entry
    uint64_t reuploads;    // uploads of an entry uploaded before
    uint64_t bind_checks;  // storage checks through slots (one a slot and epoch)
    uint64_t parts;        // staging parts recorded
    uint64_t zero_regions; // levels and layers uploaded as zeros (no CPU layout, unreadable storage)
    uint64_t astc_gpu_declined;  // parts vk_astc_record declined
    uint64_t astc_cpu_fallback;  // of those, decoded on the CPU instead
    // Re-uploads (bytes as layout sizes, nanoseconds), and those that followed WriteTexels.
    uint64_t ru_n, ru_bytes, ru_ns;
    uint64_t ru_wt_n, ru_wt_bytes, ru_wt_ns;
    // The ASTC check mode: textures checked, texels compared, textures with differences.
    uint64_t chk_textures, chk_texels, chk_differ;
};
void vk_texture_upload_stats(VkTexUploadStats* out);

// ---- the texture cache's own use, with the texture lock held ----

// The once-per-epoch check of a slot whose resolution found entry e: uploads e when it is
// mirrored, not GPU-owned, and never uploaded or its storage was written (or is untracked) since
// its last upload, as the epoch's write-watch snapshot tells. Marks the slot and entry checked.
void upload_check_slot(TexSlot* s, Tex* e);
// The freshness check of direct lookups: the same question asked live (not bound to the epoch).
void make_fresh(Tex* e);
// Fills the whole image of e from its guest storage.
void upload(Tex* e);

// The alpha of one for an expanded RGB format, in its component's size.
uint32_t tex_rgb_alpha(int fmt);
// n texels of three comp-byte components into four, the fourth alpha.
void tex_expand_rgb(const uint8_t* src, uint8_t* dst, uint64_t n, uint32_t comp, uint32_t alpha);
