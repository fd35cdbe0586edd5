// The frame dump's own records, shared by its two source files and nothing else (other modules use
// vk_dump.h): vk_dump.cpp captures (settings, folders, GPU copies decoded on the completion
// thread), vk_dump_desc.cpp describes (passes.txt).
//
// Locks: vk_dump_state.rec_lock guards what the recording side touches: the dump's window
// (dump_frame, dump_last, finished), the per-dump description state and the lookup-texture lists;
// the recording hooks of both files take it through enter(), which tests the window once without
// it. vk_dump_state.img_lock guards images.txt, bufs.txt and bd_prev, which the completion thread
// writes; it may be taken under rec_lock, never the other way round. png_bytes, inflight and armed
// are atomic; the settings are read once by vk_dump_init, before armed is set.
//
// The names live in namespace vk_dump_int so that they meet no other module's at link time.
#pragma once

#include <cstdint>
#include <cstdio>

#include <vulkan/vulkan.h>

#include "base/log.h"
#include "base/png_writer.h"
#include "nvn/gfx.h"
#include "platform/platform.h"
#include "gpu/replay/vk_dump.h"

struct VkTexImage;

namespace vk_dump_int {

constexpr int DIR_CAP = 400, NAME_CAP = 160, PATH_CAP = DIR_CAP + NAME_CAP + 16;
constexpr int MAX_LUTS = 256, MAX_ENTS = 48, MAX_COPIED = 400, MAX_CS = 256, MAX_MEMO = 1024, MAX_VREADS = 64;

// A decoded format: its Vulkan number, printed name, bytes per texel, channels, bits per channel,
// kind of decoding, and whether channels 0 and 2 are stored swapped.
struct Fmt {
    int vk;
    const char* name;
    uint8_t bytes, nc, bits, kind, bgr;
};

// The row of a decoded format, or null.
const Fmt* fmt_of(VkFormat vf);

struct Lut {
    VkImage image;
    VkFormat format;
    uint32_t w, h, d, layer;
    int id;
    int is2d;
};

struct CsRange {
    uint64_t addr, size;
    int pass, slot;
};

// A group of draws of one pass with the same pipeline and bindings.
struct Ent {
    VkPipeline p;
    uint64_t th;
    int draws;
    char* text;
};

// A vertex-stage read of a buffer range that a dispatch of this dump wrote.
struct VRead {
    uint64_t addr, size, vs;
    int draw, draws, ssbo, idx, src_pass, src_slot;
    char layout[120];
};

struct Dump {
    int init_done;
    int key_mode;
    uint64_t dump_frame, dump_last, log_from;
    int seq_frames;
    uint32_t min_w;
    int skip_runs, dump_ubo, dump_ssbo;
    uint32_t want_tex[16][2];
    int nwant_tex;
    char dir_base[DIR_CAP];
    int has_base;
    char dir[DIR_CAP];
    FILE *passes_f, *images_f, *bufs_f;
    int finished;
    int write_failed;  // atomic: a file of the dump could not be written, dumps are off
    int n_dumps;
    int64_t png_bytes, inflight;  // atomic
    int copied;
    uint64_t copied_frame;
    uint64_t bd_addr, bd_size, bd_off, bd_stride;
    uint32_t bd_w, bd_h;
    uint8_t* bd_prev;
    Lut luts[MAX_LUTS];
    int nluts;
    VkImage luts_done[MAX_LUTS];
    int nluts_done;
    PlatMutex rec_lock, img_lock;
    // One dump's description state.
    int seq, pass_draws, ents_over;
    uint64_t last_targets;
    const char* pass_skip;
    CsRange cs[MAX_CS];
    int ncs;
    Ent ents[MAX_ENTS];
    int nents;
    VRead vreads[MAX_VREADS];
    int nvreads, vreads_over;
};
extern Dump vk_dump_state;
extern int armed;  // atomic: vk_dump_armed

// The buffer watch of KEZ_DUMP_BUF: 0 and a reason in why (every field left 0) when the text is
// malformed or its range is not one to watch; a grid that does not fit is dropped (stride 0) with
// a reason too. The watched size and the grid's stride are capped so that one changed pass writes
// a bounded amount.
constexpr uint64_t BUF_WATCH_CAP = 16ull << 20, BUF_STRIDE_CAP = 1024;
struct BufWatch {
    uint64_t addr, size, off, stride;
    uint32_t w, h;
};
int buf_watch_parse(const char* text, BufWatch* out, char* why, size_t cap);

// Names and paths are cut at their buffer's size, never overflow it.
RT_PRINTF(3, 4) void bounded(char* buf, size_t cap, const char* fmt, ...);
[[noreturn]] void out_of_memory();

// The dump's window: the frame being replayed, whether it is a dump frame, and whether the dump
// is active (a dump frame or a logged one).
inline uint64_t frame_now() { return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1; }

inline bool in_dump() {
    const uint64_t f = frame_now();
    return f >= vk_dump_state.dump_frame && f <= vk_dump_state.dump_last;
}

inline bool active() {
    if (vk_dump_state.finished) return false;
    if (in_dump()) return true;
    const uint64_t f = frame_now();
    return vk_dump_state.log_from && vk_dump_state.log_from <= f && f < vk_dump_state.dump_frame;
}

// Tests active() without the lock, then takes rec_lock and tests again: 1 with the lock held.
inline bool enter() {
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE) || !active()) return false;
    plat_mutex_lock(&vk_dump_state.rec_lock);
    if (active()) return true;
    plat_mutex_unlock(&vk_dump_state.rec_lock);
    return false;
}
inline void leave() { plat_mutex_unlock(&vk_dump_state.rec_lock); }

// Queues a sampled texture's layers for pictures at the end of the pass (rec_lock held;
// vk_dump.cpp).
void queue_lut_locked(const VkTexImage* t, int id);
// Frees the open pass's groups of draws (rec_lock held; vk_dump_desc.cpp).
void drop_groups();
// A whole raw file of the dump; 0 when it could not be written (dumps are then off, said once
// with the cause; vk_dump.cpp).
int write_raw(const char* path, const void* bytes, uint64_t n);

}  // namespace vk_dump_int
