// Frame dumps of the replay: settings and folders, the capture engine (GPU copies into host
// buffers, decoded and written on the completion thread) and the description files.
#include "vk_dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "gfx_shader.h"
#include "log.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_alloc.h"
#include "vk_mem_mirror.h"
#include "vk_mem_pool.h"
#include "nvn_program.h"
#include "vk_tex_sampler.h"
#include "vk_rec.h"
#include "vk_sync.h"
#include "vk_texture.h"

// Uniform data as the replay sees it at this point (the uniform-update code's: bits 2 from a
// snapshot, 4 from guest memory, 1 changed by an update of this submission; 0 nothing read).
// Until that code is linked in, nothing is readable.
__attribute__((weak)) int vk_exec_ub_peek(const VkExec*, uint64_t, void*, size_t) { return 0; }

namespace {

// How decode_texel reads a texel: the first five kinds are arrays of equal channels, sized by the
// format's bits, while the packed and depth kinds each have their own unpacking and ignore nc and
// bits there.
enum : uint8_t {
    K_UNORM,
    K_SNORM,
    K_UINT,
    K_SINT,
    K_FLOAT,
    K_RGB10A2,
    K_BGR10A2,
    K_RG11B10,
    K_E5,
    K_R5G6B5,
    K_D16,
    K_D24,
    K_D32F,
};
// How decoded values become picture bytes in finish_picture. Several kinds share one mode, and
// mode_of makes the mapping; M_FLOAT also means a second, tone-mapped picture, which png_estimate
// has to count.
enum { M_UNORM, M_SNORM, M_INT, M_FLOAT, M_DEPTH };

struct Fmt {
    // The numeric VkFormat value, which fmt_of compares directly. The number also goes into the
    // picture names, so a file can be matched to its format without the short name.
    int vk;
    const char* name;
    // bytes is the size of one texel in the copied buffer, not in the image: a depth copy of d24s8
    // or d32fs8 gives 4 bytes a texel, as the stencil is not part of it. nc counts colour
    // channels, and nc 1 makes the picture grey. bgr asks for a swap of the first and third
    // channel after decoding.
    uint8_t bytes, nc, bits, kind, bgr;
};

// The formats whose texels are decoded.
const Fmt fmts[] = {
    {9, "r8", 1, 1, 8, K_UNORM, 0},          {10, "r8sn", 1, 1, 8, K_SNORM, 0},
    {13, "r8ui", 1, 1, 8, K_UINT, 0},        {14, "r8i", 1, 1, 8, K_SINT, 0},
    {15, "r8srgb", 1, 1, 8, K_UNORM, 0},     {16, "rg8", 2, 2, 8, K_UNORM, 0},
    {17, "rg8sn", 2, 2, 8, K_SNORM, 0},      {20, "rg8ui", 2, 2, 8, K_UINT, 0},
    {21, "rg8i", 2, 2, 8, K_SINT, 0},        {37, "rgba8", 4, 4, 8, K_UNORM, 0},
    {38, "rgba8sn", 4, 4, 8, K_SNORM, 0},    {41, "rgba8ui", 4, 4, 8, K_UINT, 0},
    {42, "rgba8i", 4, 4, 8, K_SINT, 0},      {43, "rgba8srgb", 4, 4, 8, K_UNORM, 0},
    {44, "bgra8", 4, 4, 8, K_UNORM, 1},      {50, "bgra8srgb", 4, 4, 8, K_UNORM, 1},
    {64, "rgb10a2", 4, 4, 10, K_RGB10A2, 0}, {58, "bgr10a2", 4, 4, 10, K_BGR10A2, 0},
    {4, "r5g6b5", 2, 3, 5, K_R5G6B5, 0},     {122, "r11g11b10f", 4, 3, 11, K_RG11B10, 0},
    {123, "rgb9e5", 4, 3, 9, K_E5, 0},       {70, "r16", 2, 1, 16, K_UNORM, 0},
    {71, "r16sn", 2, 1, 16, K_SNORM, 0},     {74, "r16ui", 2, 1, 16, K_UINT, 0},
    {75, "r16i", 2, 1, 16, K_SINT, 0},       {76, "r16f", 2, 1, 16, K_FLOAT, 0},
    {77, "rg16", 4, 2, 16, K_UNORM, 0},      {78, "rg16sn", 4, 2, 16, K_SNORM, 0},
    {81, "rg16ui", 4, 2, 16, K_UINT, 0},     {82, "rg16i", 4, 2, 16, K_SINT, 0},
    {83, "rg16f", 4, 2, 16, K_FLOAT, 0},     {91, "rgba16", 8, 4, 16, K_UNORM, 0},
    {92, "rgba16sn", 8, 4, 16, K_SNORM, 0},  {95, "rgba16ui", 8, 4, 16, K_UINT, 0},
    {96, "rgba16i", 8, 4, 16, K_SINT, 0},    {97, "rgba16f", 8, 4, 16, K_FLOAT, 0},
    {98, "r32ui", 4, 1, 32, K_UINT, 0},      {99, "r32i", 4, 1, 32, K_SINT, 0},
    {100, "r32f", 4, 1, 32, K_FLOAT, 0},     {101, "rg32ui", 8, 2, 32, K_UINT, 0},
    {102, "rg32i", 8, 2, 32, K_SINT, 0},     {103, "rg32f", 8, 2, 32, K_FLOAT, 0},
    {107, "rgba32ui", 16, 4, 32, K_UINT, 0}, {108, "rgba32i", 16, 4, 32, K_SINT, 0},
    {109, "rgba32f", 16, 4, 32, K_FLOAT, 0}, {124, "d16", 2, 1, 16, K_D16, 0},
    {128, "d16s8", 2, 1, 16, K_D16, 0},      {125, "d24", 4, 1, 24, K_D24, 0},
    {129, "d24s8", 4, 1, 24, K_D24, 0},      {126, "d32f", 4, 1, 32, K_D32F, 0},
    {130, "d32fs8", 4, 1, 32, K_D32F, 0},
};
// Trips when a row is added or lost by accident; change the count together with the table.
static_assert(sizeof fmts / sizeof fmts[0] == 51);

// Null means the format cannot be decoded, and callers turn that into a skip reason, a zero
// estimate or a bare "vk<number>" name instead of failing.
const Fmt* fmt_of(VkFormat vf) {
    for (const Fmt& f : fmts)
        if (f.vk == (int)vf) return &f;
    return nullptr;
}

// The packed 10-bit and 5/6-bit colour formats fall to the default and are shown as UNORM, since
// decode_texel already brings them to 0..1.
int mode_of(const Fmt* f) {
    switch (f->kind) {
    case K_SNORM: return M_SNORM;
    case K_UINT:
    case K_SINT: return M_INT;
    case K_FLOAT:
    case K_RG11B10:
    case K_E5: return M_FLOAT;
    case K_D16:
    case K_D24:
    case K_D32F: return M_DEPTH;
    default: return M_UNORM;
    }
}

// Stands for "no dump pending" in key mode. With dump_frame and dump_last both at this value
// in_dump is false for normal frame numbers, and vk_dump_request takes any other value as a dump
// still under way.
constexpr uint64_t NONE = ~0ull;
// A path is the folder, a slash, a name, at most a short suffix and an extension; the 16 spare
// bytes hold those extras and the terminator, as in "/" + name + "_tm" + ".png".
constexpr int DIR_CAP = 400, NAME_CAP = 160, PATH_CAP = DIR_CAP + NAME_CAP + 16;
// 2 GiB of estimated PNG data per dump, and 3 GiB of host buffers waiting for the GPU or for
// decoding. vk_dump_copy_region tests both before it allocates.
constexpr int64_t PNG_CAP = 1ll << 31, INFLIGHT_CAP = 3ll << 30;
// Fixed table sizes. Reaching one drops or merely counts the excess, so a heavy frame gives a
// shorter description rather than an error. MAX_COPIED counts passes and dispatches per frame, not
// pictures.
constexpr int MAX_LUTS = 256, MAX_ENTS = 48, MAX_COPIED = 400, MAX_CS = 256, MAX_MEMO = 1024, MAX_VREADS = 64;

// One array layer of a sampled image waiting for flush_luts. A 3D image takes a single entry with
// d as its depth; a layered 2D image takes one entry per layer with d at 1. w, h and d are in
// texels even for block-compressed formats.
struct Lut {
    VkImage image;
    VkFormat format;
    uint32_t w, h, d, layer;
    int id;
    int is2d;
};

// A storage buffer range that was bound to a dispatch, with the pass number and slot it came from.
// vread_note looks later draws up in these ranges.
struct CsRange {
    uint64_t addr, size;
    int pass, slot;
};

// A group of draws of one pass with the same pipeline and bindings.
struct Ent {
    VkPipeline p;
    uint64_t th;
    int draws;
    // Heap text owned by the entry and freed by drop_groups. It describes the first draw of the
    // group; later ones only raise draws.
    char* text;
};

// A vertex-stage read of a buffer range that a dispatch of this dump wrote.
struct VRead {
    uint64_t addr, size, vs;
    // draw is the zero-based index of the first such draw in its pass and draws counts the
    // repeats. ssbo tells whether idx is a storage buffer slot or a vertex buffer slot; src_pass
    // and src_slot name the dispatch binding that overlaps.
    int draw, draws, ssbo, idx, src_pass, src_slot;
    char layout[120];
};

// One picture copy in flight.
struct Job {
    VkBuffer buf;
    VmaAllocation alloc;
    // Points into the mapped allocation, so it is good only until vmaDestroyBuffer; job_done
    // decodes first and destroys afterwards.
    const uint8_t* map;
    // What the job added to D.inflight. job_done subtracts the same number, so it must not change
    // in between.
    uint64_t bytes;
    const Fmt* f;
    uint32_t w, h, d;
    char name[NAME_CAP];
};

// One buffer snapshot in flight.
struct BufJob {
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t* map;
    int pass;
    uint64_t size;
    // Empty for a snapshot of the watched range, which buf_done compares with the previous one;
    // otherwise the file name under which the bytes are written as they are.
    char name[96];
};

struct Dump {
    int init_done;
    int key_mode;
    // Frame numbers as frame_now counts them, both ends included. log_from opens an earlier
    // window, up to dump_frame, in which passes are described and only small images are copied; 0
    // leaves it out.
    uint64_t dump_frame, dump_last, log_from;
    int seq_frames;
    uint32_t min_w;
    int skip_runs, dump_ubo, dump_ssbo;
    // Pairs from KEZ_DUMP_TEX: {id, 0} picks a texture by id, {width, height} picks by size. The
    // second number being nonzero is what tells them apart.
    uint32_t want_tex[16][2];
    int nwant_tex;
    char dir_base[DIR_CAP];
    int has_base;
    char dir[DIR_CAP];
    FILE *passes_f, *images_f, *bufs_f;
    int finished;
    int n_dumps;
    int64_t png_bytes, inflight;  // atomic
    int copied;
    uint64_t copied_frame;
    // The watched range from KEZ_DUMP_BUF. bd_size 0 switches the watch off and bd_stride 0
    // switches off only the letter grid; bd_off and bd_stride are in bytes, bd_w and bd_h in
    // records.
    uint64_t bd_addr, bd_size, bd_off, bd_stride;
    uint32_t bd_w, bd_h;
    // The last snapshot that differed, bd_size bytes long and guarded by img_lock. Null makes the
    // next snapshot count as changed throughout.
    uint8_t* bd_prev;
    Lut luts[MAX_LUTS];
    int nluts;
    // Images already queued in this dump, so that a texture sampled by many passes is pictured
    // once. storage_writes clears the entry of a volume that a dispatch wrote, which lets it be
    // pictured again.
    VkImage luts_done[MAX_LUTS];
    int nluts_done;
    // rec_lock guards the description state and passes_f. img_lock guards images_f, bufs_f and
    // bd_prev, which completion callbacks use. vk_dump_request takes img_lock while it holds
    // rec_lock, so code holding img_lock must not ask for rec_lock.
    PlatMutex rec_lock, img_lock;
    // One dump's description state.
    int seq, pass_draws, ents_over;
    uint64_t last_targets;
    // The reason the current pass or dispatch gets no pictures, or null. It points at a string
    // literal and is not freed.
    const char* pass_skip;
    CsRange cs[MAX_CS];
    int ncs;
    Ent ents[MAX_ENTS];
    int nents;
    VRead vreads[MAX_VREADS];
    int nvreads, vreads_over;
};
Dump D;
int armed;  // atomic: vk_dump_armed

struct Memo {
    const GfxShader* s;
    uint64_t h;
};
Memo memo[MAX_MEMO];
int nmemo;

// Names and paths are cut at their buffer's size, never overflow it.
__attribute__((format(printf, 3, 4))) void bounded(char* buf, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
}

[[noreturn]] void out_of_memory() { rt_fatal("vk_dump: out of memory"); }

// The frame in progress is one past the counter: with frames at 100, work recorded now belongs to
// frame 101.
uint64_t frame_now() { return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1; }

bool in_dump() {
    const uint64_t f = frame_now();
    return f >= D.dump_frame && f <= D.dump_last;
}

// True in the dump's frames and in the log window before them. With log_from 50 and dump_frame 60,
// frames 50 to 59 are logged and the dump starts at 60. finished overrides both windows.
bool active() {
    if (D.finished) return false;
    if (in_dump()) return true;
    const uint64_t f = frame_now();
    return D.log_from && D.log_from <= f && f < D.dump_frame;
}

// Tests active() without the lock, then takes rec_lock and tests again: 1 with the lock held.
bool enter() {
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE) || !active()) return false;
    plat_mutex_lock(&D.rec_lock);
    if (active()) return true;
    plat_mutex_unlock(&D.rec_lock);
    return false;
}
void leave() { plat_mutex_unlock(&D.rec_lock); }

// A setting's value, null when unset or empty.
const char* setting(const char* key) {
    const char* v = cfg_get(key);
    return v && *v ? v : nullptr;
}
// Only a leading '0' turns a set flag off, so "0" is off while "1" and "no" are both on.
bool flag(const char* key) {
    const char* v = setting(key);
    return v && v[0] != '0';
}
long long decimal(const char* key, long long def) {
    const char* v = setting(key);
    return v ? strtoll(v, nullptr, 10) : def;
}

void drop_groups() {
    for (int i = 0; i < D.nents; i++) free(D.ents[i].text);
    D.nents = 0;
}

// Brings the per-dump state back to empty before a new F12 dump; vk_dump_request calls it with
// rec_lock held. inflight is left alone because jobs take their own bytes off it when they end.
void dump_reset() {
    D.copied = 0;
    D.copied_frame = 0;
    D.seq = 0;
    D.pass_draws = 0;
    D.ents_over = 0;
    __atomic_store_n(&D.png_bytes, 0, __ATOMIC_RELAXED);
    D.last_targets = 0;
    D.pass_skip = nullptr;
    D.nluts_done = 0;
    D.nluts = 0;
    D.ncs = 0;
    drop_groups();
    D.nvreads = D.vreads_over = 0;
    // The previous snapshot belongs to the completion side, hence the other lock. Dropping it
    // makes the first snapshot of the new dump come out as a full change.
    plat_mutex_lock(&D.img_lock);
    free(D.bd_prev);
    D.bd_prev = nullptr;
    plat_mutex_unlock(&D.img_lock);
}

// Opens a new dump folder and its text files: 0 when they cannot be created.
int open_dump() {
    // In key mode the count keeps folders of one run apart: base "d" gives d-1, then d-2. Without
    // a base the Unix time in seconds goes in as well, which separates runs.
    D.n_dumps++;
    if (D.key_mode && D.has_base)
        bounded(D.dir, sizeof D.dir, "%s-%d", D.dir_base, D.n_dumps);
    else if (D.key_mode)
        bounded(D.dir, sizeof D.dir, "dump-f12-%llu-%d", (unsigned long long)(plat_unix_time_ns() / 1000000000ull),
                 D.n_dumps);
    else
        bounded(D.dir, sizeof D.dir, "%s", D.has_base ? D.dir_base : "dump");
    plat_file_mkdir_p(D.dir);
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/passes.txt", D.dir);
    D.passes_f = fopen(path, "w");
    bounded(path, sizeof path, "%s/images.txt", D.dir);
    FILE* images = fopen(path, "w");
    // Both text files are required, and whichever one did open is closed again, so a failed call
    // leaves passes_f null and images_f as it was.
    if (!D.passes_f || !images) {
        if (D.passes_f) fclose(D.passes_f);
        if (images) fclose(images);
        D.passes_f = nullptr;
        return 0;
    }
    FILE* bufs = nullptr;
    // The watch is optional: if bufs.txt cannot be opened, bd_size is set to 0 below and the dump
    // goes on without it. For this reason the settings must be read before the folder is opened.
    if (D.bd_size) {
        bounded(path, sizeof path, "%s/bufs.txt", D.dir);
        bufs = fopen(path, "w");
    }
    plat_mutex_lock(&D.img_lock);
    D.images_f = images;
    D.bufs_f = bufs;
    if (!bufs) D.bd_size = 0;
    plat_mutex_unlock(&D.img_lock);
    return 1;
}

// A dump folder whose files cannot be created turns dumps off for the run; the game goes on.
void disarm(const char* why_dir) {
    // Clearing armed makes enter() and vk_dump_request return early from now on, so the null file
    // pointers left by open_dump are not reached through them.
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    D.finished = 1;
    rt_log("vk_dump: cannot write to %s: frame dumps are off for this run", why_dir);
}

// ---- decoding ----

float half_to_float(uint32_t h) {
    // A half float: sign, 5 exponent bits with bias 15, 10 mantissa bits. For 0x3c00 e is 15 and m
    // is 0, so the value is 1024 * 2^-10 = 1. Exponent 0 has no hidden bit, and exponent 31 gives
    // infinity or NaN.
    const uint32_t s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
    float v;
    if (e == 0)
        v = std::ldexp((float)m, -24);
    else if (e == 31)
        v = m ? NAN : INFINITY;
    else
        v = std::ldexp((float)(m | 1024), (int)e - 25);
    return s ? -v : v;
}

// An unsigned float with a 5-bit exponent (bias 15) and mbits of mantissa.
float ufloat(uint32_t m, uint32_t e, int mbits) {
    // Exponent 0 is the subnormal case without the hidden bit. With mbits 6, e 15 and m 32 the
    // last line gives (32 + 64) * 2^-6 = 1.5.
    if (e == 0) return std::ldexp((float)m, -14 - mbits);
    if (e == 31) return m ? NAN : INFINITY;
    return std::ldexp((float)(m | (1u << mbits)), (int)e - 15 - mbits);
}

// Assembles n bytes, lowest address first, so 34 12 reads as 0x1234 on any host. n may be at most
// 8, which is why distinct reads wide texels in two parts.
uint64_t read_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// Flipping the sign bit and subtracting it widens a two's complement value. For 0xff with 8 bits:
// 0xff ^ 0x80 is 0x7f, and 0x7f - 0x80 is -1. The bits above the field must be zero, as read_le
// leaves them.
int64_t sign_extend(uint64_t v, int bits) {
    const uint64_t m = 1ull << (bits - 1);
    return (int64_t)((v ^ m) - m);
}

void decode_texel(const Fmt* f, const uint8_t* p, float out[4]) {
    // Channels that the format lacks read as 0, and alpha as 1, so the min and max printed for a
    // one-channel format show 0, 0 and 1 in the other places.
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    switch (f->kind) {
    case K_UNORM:
    case K_SNORM:
    case K_UINT:
    case K_SINT:
    case K_FLOAT: {
        const int nb = f->bits / 8;
        for (int c = 0; c < f->nc; c++) {
            const uint64_t v = read_le(p + c * nb, nb);
            switch (f->kind) {
            case K_UNORM: out[c] = (float)((double)v / (double)((1ull << f->bits) - 1)); break;
            case K_SNORM: {
                const float x = (float)((double)sign_extend(v, f->bits) / (double)((1ull << (f->bits - 1)) - 1));
                // The most negative code lies just below -1 (an 8-bit -128 gives -128/127) and is
                // pulled up to -1, as Vulkan defines SNORM.
                out[c] = x < -1 ? -1 : x;
                break;
            }
            case K_UINT: out[c] = (float)v; break;
            case K_SINT: out[c] = (float)sign_extend(v, f->bits); break;
            default: {
                if (f->bits == 16) {
                    out[c] = half_to_float((uint32_t)v);
                } else {
                    const uint32_t u = (uint32_t)v;
                    float x;
                    memcpy(&x, &u, 4);
                    out[c] = x;
                }
            }
            }
        }
        // Done after the channel loop so that the swap works on decoded floats and the loop can
        // read bytes in memory order.
        if (f->bgr) {
            const float t = out[0];
            out[0] = out[2];
            out[2] = t;
        }
        break;
    }
    case K_RGB10A2:
    case K_BGR10A2: {
        const uint32_t v = (uint32_t)read_le(p, 4);
        out[0] = (float)(v & 1023) / 1023;
        out[1] = (float)((v >> 10) & 1023) / 1023;
        out[2] = (float)((v >> 20) & 1023) / 1023;
        out[3] = (float)(v >> 30) / 3;
        // In this layout blue sits in the low ten bits, so the first and third channel are
        // exchanged to give red first.
        if (f->kind == K_BGR10A2) {
            const float t = out[0];
            out[0] = out[2];
            out[2] = t;
        }
        break;
    }
    case K_RG11B10: {
        const uint32_t v = (uint32_t)read_le(p, 4);
        // Red and green have 6 mantissa bits below 5 exponent bits and blue has 5 below 5, packed
        // from bit 0 upward: 11 + 11 + 10 = 32.
        out[0] = ufloat(v & 63, (v >> 6) & 31, 6);
        out[1] = ufloat((v >> 11) & 63, (v >> 17) & 31, 6);
        out[2] = ufloat((v >> 22) & 31, (v >> 27) & 31, 5);
        break;
    }
    case K_E5: {
        const uint32_t v = (uint32_t)read_le(p, 4);
        // The three 9-bit mantissas share this exponent and have no hidden bit. The scale is 2^(e
        // - 15 - 9), so e 16 with mantissa 256 gives 256 * 2^-8 = 1.
        const int e = (int)(v >> 27);
        out[0] = std::ldexp((float)(v & 511), e - 24);
        out[1] = std::ldexp((float)((v >> 9) & 511), e - 24);
        out[2] = std::ldexp((float)((v >> 18) & 511), e - 24);
        break;
    }
    case K_R5G6B5: {
        const uint32_t v = (uint32_t)read_le(p, 2);
        out[0] = (float)((v >> 11) & 31) / 31;
        out[1] = (float)((v >> 5) & 63) / 63;
        out[2] = (float)(v & 31) / 31;
        break;
    }
    case K_D16: out[0] = (float)read_le(p, 2) / 65535; break;
    // The depth is in the low 24 bits of the 32-bit word; the top byte carries no depth and must
    // be masked off.
    case K_D24: out[0] = (float)(read_le(p, 4) & 0xffffff) / 16777215; break;
    case K_D32F: {
        const uint32_t u = (uint32_t)read_le(p, 4);
        memcpy(&out[0], &u, 4);
        break;
    }
    default: break;
    }
}

// The negated tests also catch NaN, which becomes 0. Values from 1 up give 255, and the rest round
// to nearest: 0.5 gives 127.5 + 0.5 = 128.
uint8_t to_byte(float v) {
    if (!(v > 0)) return 0;
    if (!(v < 1)) return 255;
    return (uint8_t)(v * 255 + 0.5f);
}

// Distinct texel values in the first rows rows of every slice.
uint64_t distinct(const Job* j, uint32_t rows) {
    // Twice the texel count, so the open-addressed table stays at most half full and probing
    // always meets a free slot. size is a power of two and bits its logarithm, which the shift and
    // the mask below depend on.
    const uint64_t want = 2ull * rows * j->w * j->d;
    uint64_t size = 1024;
    int bits = 10;
    while (size < want) size <<= 1, bits++;
    uint64_t* set = (uint64_t*)calloc(size, sizeof(uint64_t));
    // The count is only a statistic, so running out of memory here gives 0 rather than ending the
    // program.
    if (!set) return 0;
    const uint64_t mask = size - 1;
    const int bpt = j->f->bytes;
    uint64_t n = 0;
    for (uint32_t z = 0; z < j->d; z++)
        for (uint32_t y = 0; y < rows && y < j->h; y++)
            for (uint32_t x = 0; x < j->w; x++) {
                const uint8_t* p = j->map + (((uint64_t)z * j->h + y) * j->w + x) * bpt;
                const uint64_t a = read_le(p, bpt < 8 ? bpt : 8);
                const uint64_t b = bpt > 8 ? read_le(p + 8, bpt - 8) * 0x9e3779b97f4a7c15ull : 0;
                // Zero marks a free slot, so keys are stored one higher. The all-ones value would
                // wrap to 0 and is stored as 1, the same key as value 0; those two texel values
                // count as one.
                const uint64_t k = (a ^ b) == ~0ull ? 1 : (a ^ b) + 1;
                // The product's top bits choose the first slot, and probing then steps one at a
                // time, wrapping at the end. It stops at the same key or at a free slot, where the
                // new key is counted.
                for (uint64_t s = (k * 0x9e3779b97f4a7c15ull) >> (64 - bits) & mask;; s = (s + 1) & mask) {
                    if (set[s] == k) break;
                    if (!set[s]) {
                        set[s] = k;
                        n++;
                        break;
                    }
                }
            }
    free(set);
    return n;
}

void write_png(const char* name, const char* suffix, const uint8_t* rgba, int w, int h) {
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/%s%s.png", D.dir, name, suffix);
    rt_write_png(path, rgba, w, h);
}

// Decodes the job's texels (slices side by side), writes its picture(s) and its images.txt line.
void finish_picture(const Job* j) {
    const uint64_t pw = (uint64_t)j->w * j->d, n = pw * j->h;
    float* px = (float*)malloc(n ? n * 4 * sizeof(float) : 1);
    uint8_t* rgba = (uint8_t*)malloc(n ? n * 4 : 1);
    if (!px || !rgba) rt_fatal("vk_dump: out of memory for %s", j->name);
    // Starting at the opposite infinities lets the first number set both ends. A channel made up
    // of NaNs keeps them, and they show up like that in images.txt.
    float mn[4] = {INFINITY, INFINITY, INFINITY, INFINITY}, mx[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    uint64_t nans = 0;
    for (uint32_t z = 0; z < j->d; z++)
        for (uint32_t y = 0; y < j->h; y++)
            for (uint32_t x = 0; x < j->w; x++) {
                // The source stores one slice after another, while the picture puts slices next to
                // each other. With w 4, h 4 and d 2, texel (1, 2) of slice 1 is read at index (4 +
                // 2) * 4 + 1 = 25 and written at 2 * 8 + 4 + 1 = 21.
                float* o = &px[((uint64_t)y * pw + (uint64_t)z * j->w + x) * 4];
                decode_texel(j->f, j->map + (((uint64_t)z * j->h + y) * j->w + x) * j->f->bytes, o);
                for (int c = 0; c < 4; c++) {
                    // A NaN is counted per channel, replaced by 0 and kept out of min and max. A
                    // comparison with NaN is false, so it would otherwise slip through unseen.
                    if (std::isnan(o[c])) {
                        o[c] = 0;
                        nans++;
                        continue;
                    }
                    if (o[c] < mn[c]) mn[c] = o[c];
                    if (o[c] > mx[c]) mx[c] = o[c];
                }
            }
    const int mode = mode_of(j->f);
    float scale = 1;
    // Integers are divided by the largest magnitude among the first three channels, at least 1. A
    // range of -4..8 scales by 1/8: 8 turns white and negative values turn black.
    if (mode == M_INT) {
        const int nc = j->f->nc < 3 ? j->f->nc : 3;
        for (int c = 0; c < nc; c++) {
            const float a = std::fabs(mn[c]) > std::fabs(mx[c]) ? std::fabs(mn[c]) : std::fabs(mx[c]);
            if (a > scale) scale = a;
        }
        scale = 1 / scale;
    }
    const float span = mx[0] - mn[0];
    auto convert = [&](float v) {
        switch (mode) {
        case M_SNORM: return v * 0.5f + 0.5f;
        case M_INT: return v * scale;
        // Depth is stretched over the range found, so 0.98..1.0 fills black to white. A flat image
        // has no span and comes out black, which avoids a division by zero.
        case M_DEPTH: return span > 0 ? (v - mn[0]) / span : 0.0f;
        default: return v;
        }
    };
    const bool grey = j->f->nc == 1;
    for (uint64_t i = 0; i < n; i++) {
        const float* v = &px[i * 4];
        rgba[i * 4] = to_byte(convert(v[0]));
        rgba[i * 4 + 1] = to_byte(convert(grey ? v[0] : v[1]));
        rgba[i * 4 + 2] = to_byte(convert(grey ? v[0] : v[2]));
        rgba[i * 4 + 3] = 255;
    }
    write_png(j->name, "", rgba, (int)pw, (int)j->h);
    if (mode == M_FLOAT) {
        // Maps 0..infinity into 0..1 so that values above 1 stay apart: 1 becomes 0.5 and 3
        // becomes 0.75, where the first picture shows both as white.
        auto tm = [](float v) { return v > 0 ? v / (v + 1) : 0.0f; };
        for (uint64_t i = 0; i < n; i++) {
            const float* v = &px[i * 4];
            rgba[i * 4] = to_byte(tm(v[0]));
            rgba[i * 4 + 1] = to_byte(tm(grey ? v[0] : v[1]));
            rgba[i * 4 + 2] = to_byte(tm(grey ? v[0] : v[2]));
        }
        write_png(j->name, "_tm", rgba, (int)pw, (int)j->h);
    }
    free(px);
    free(rgba);
    const uint64_t all = distinct(j, j->h);
    // The top quarter of the rows, at least one, is counted separately: 1080 rows give 270. A low
    // count here beside a high total means the upper part is nearly uniform.
    const uint64_t top = distinct(j, j->h / 4 > 1 ? j->h / 4 : 1);
    plat_mutex_lock(&D.img_lock);
    // The file may be closed or not yet open, for instance when vk_dump_picture is used outside a
    // dump; the picture is still written then.
    if (D.images_f) {
        fprintf(D.images_f, "%s %ux%ux%u min %g %g %g %g max %g %g %g %g distinct %llu top-quarter %llu nan %llu\n",
                j->name, j->w, j->h, j->d, mn[0], mn[1], mn[2], mn[3], mx[0], mx[1], mx[2], mx[3],
                (unsigned long long)all, (unsigned long long)top, (unsigned long long)nans);
        fflush(D.images_f);
    }
    plat_mutex_unlock(&D.img_lock);
}

// Completion callback of vk_dump_copy_region, which hands over ownership of the job. The mapped
// memory may not be host-coherent, so it is invalidated before the read, and the buffer lives
// until the picture is finished.
void job_done(void* arg) {
    Job* j = (Job*)arg;
    VkCtx* c = vk_ctx();
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    finish_picture(j);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    __atomic_sub_fetch(&D.inflight, (int64_t)j->bytes, __ATOMIC_RELAXED);
    free(j);
}

// ---- the buffer watch ----

void buf_grid(FILE* f, const uint8_t* snap) {
    // Prints one grid per 4-byte word of a record, with a row per bd_w records. Letters go to
    // distinct values in order of first appearance, so equal letters within a grid mean equal
    // words; the legend follows the rows.
    for (uint32_t c = 0; c < D.bd_stride / 4; c++) {
        fprintf(f, "  dword %u:\n", c);
        uint32_t vals[52];
        int nv = 0, more = 0;
        for (uint32_t r = 0; r < D.bd_h; r++) {
            char row[257];
            const uint32_t w = D.bd_w < 256 ? D.bd_w : 256;
            for (uint32_t m = 0; m < w; m++) {
                // Byte position of word c in record r * bd_w + m. With offset 16, stride 8 and
                // width 4, word 1 of record (row 1, column 2) is at 16 + 4 + 8 * 6 = 68. Rows are
                // cut to 256 columns, but the index still uses the full width.
                const uint64_t at = D.bd_off + 4ull * c + D.bd_stride * ((uint64_t)r * D.bd_w + m);
                // A record that runs past the snapshot leaves a blank, so a grid larger than the
                // range does not read beyond it.
                if (at + 4 > D.bd_size) {
                    row[m] = ' ';
                    continue;
                }
                const uint32_t v = (uint32_t)read_le(snap + at, 4);
                int k = 0;
                while (k < nv && vals[k] != v) k++;
                if (k == nv) {
                    // The alphabet a-z, A-Z has 52 letters. Further values become '?' and get no
                    // legend entry, while values already in the table still find their letter.
                    if (nv == 52) {
                        row[m] = '?';
                        more = 1;
                        continue;
                    }
                    vals[nv++] = v;
                }
                row[m] = (char)(k < 26 ? 'a' + k : 'A' + (k - 26));
            }
            row[w] = 0;
            fprintf(f, "    %2u %s\n", r, row);
        }
        for (int k = 0; k < nv; k++)
            fprintf(f, "%s%c=%08x", k % 8 == 0 ? "    " : " ", (char)(k < 26 ? 'a' + k : 'A' + (k - 26)), vals[k]);
        fprintf(f, "%s\n", more ? " (more: ?)" : "");
    }
}

// The watched range after pass (under img_lock).
void watch_locked(int pass, const uint8_t* snap) {
    if (!D.bufs_f || !D.bd_size) return;
    // lo..hi spans the first to the last differing byte, with hi exclusive. If only bytes 8 to 11
    // changed, lo is 8 and hi is 12; unchanged bytes between two changes are inside the span. No
    // change leaves both at 0 and nothing is written.
    uint64_t lo = 0, hi = 0;
    if (!D.bd_prev) {
        hi = D.bd_size;
    } else {
        while (lo < D.bd_size && snap[lo] == D.bd_prev[lo]) lo++;
        if (lo < D.bd_size) {
            hi = D.bd_size;
            while (hi > lo && snap[hi - 1] == D.bd_prev[hi - 1]) hi--;
        } else {
            lo = 0;
        }
    }
    if (hi <= lo) return;
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/buf_%04d.bin", D.dir, pass);
    if (FILE* f = fopen(path, "wb")) {
        fwrite(snap, 1, D.bd_size, f);
        fclose(f);
    }
    fprintf(D.bufs_f, "after pass %04d: bytes %#llx..%#llx changed\n", pass, (unsigned long long)lo,
            (unsigned long long)hi);
    if (D.bd_stride >= 4) buf_grid(D.bufs_f, snap);
    fflush(D.bufs_f);
    // The copy is refreshed only after a change, which is enough because an equal snapshot would
    // store the same bytes. If the allocation fails, the next snapshot is treated as the first.
    if (!D.bd_prev) D.bd_prev = (uint8_t*)malloc(D.bd_size);
    if (D.bd_prev) memcpy(D.bd_prev, snap, D.bd_size);
}

// Completion callback of vk_dump_snap_range. It holds img_lock throughout because the watch
// compares with shared state and bufs_f may be closed by vk_dump_present.
void buf_done(void* arg) {
    BufJob* j = (BufJob*)arg;
    VkCtx* c = vk_ctx();
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    plat_mutex_lock(&D.img_lock);
    if (j->name[0]) {
        char path[PATH_CAP];
        bounded(path, sizeof path, "%s/%s.bin", D.dir, j->name);
        if (FILE* f = fopen(path, "wb")) {
            fwrite(j->map, 1, j->size, f);
            fclose(f);
        }
    } else if (j->size == D.bd_size) {
        watch_locked(j->pass, j->map);
    }
    plat_mutex_unlock(&D.img_lock);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    free(j);
}

// A host buffer the GPU copies into, persistently mapped: 0 on failure.
int host_buffer(uint64_t bytes, VkBuffer* buf, VmaAllocation* alloc, const uint8_t** map) {
    VkCtx* c = vk_ctx();
    if (!c) return 0;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan does not allow a buffer of size 0, so an empty copy gets 4 bytes.
    bi.size = bytes ? bytes : 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Random host access asks VMA for memory the CPU can read well; the texels are read several
    // times during decoding. The mapping lasts as long as the allocation, so no unmap is needed.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(c->vma, &bi, &ai, buf, alloc, &info) != VK_SUCCESS) return 0;
    if (!info.pMappedData) {
        vmaDestroyBuffer(c->vma, *buf, *alloc);
        return 0;
    }
    *map = (const uint8_t*)info.pMappedData;
    return 1;
}

// Makes earlier writes from any stage visible to the copy, since the contents wanted are those at
// this point of the command buffer. It is a global memory barrier and changes no image layout.
void barrier_to_copy(VkCommandBuffer cb) {
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

uint64_t png_estimate(const Fmt* f, uint32_t w, uint32_t h, uint32_t d) {
    // Size of uncompressed RGBA rows plus a filter byte each and a small allowance: 1920x1080
    // gives 1080 * 7681 + 128 = 8295608. It bounds the dump before any picture exists, and float
    // formats count twice for their "_tm" picture.
    const uint64_t e = (uint64_t)h * (4ull * w * d + 1) + 128;
    return mode_of(f) == M_FLOAT ? 2 * e : e;
}

// ---- description files ----

uint64_t fnv(uint64_t h, const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}
constexpr uint64_t FNV0 = 0xcbf29ce484222325ull;

const char* fmt_name(VkFormat vf, char* buf, size_t cap) {
    if (const Fmt* f = fmt_of(vf)) return f->name;
    bounded(buf, cap, "vk%d", (int)vf);
    return buf;
}

// Identifies the nine attachments by image, level and first layer, with the depth target last.
// Size, format and layer count are not part of it, so passes that differ only there count as the
// same targets.
uint64_t targets_sig(const VkExec* ex) {
    uint64_t h = FNV0;
    for (int i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        h = fnv(h, &t->image, sizeof t->image);
        h = fnv(h, &t->level, sizeof t->level);
        h = fnv(h, &t->base_layer, sizeof t->base_layer);
    }
    return h;
}

// Whether this pass or dispatch gets its pictures copied (null) or why not.
const char* pass_decide(bool pass, uint64_t sig) {
    const uint64_t f = frame_now();
    // The count of copied passes starts again with each new frame, so a dump of several frames
    // does not use up its allowance in the first one.
    if (D.copied_frame != f) {
        D.copied_frame = f;
        D.copied = 0;
    }
    const char* why = nullptr;
    if (pass && D.skip_runs && sig == D.last_targets) why = "same targets as the previous pass";
    // The cap is tested after the repeat check and takes its place as the reason. Passes skipped
    // as repeats do not count toward it.
    if (D.copied >= MAX_COPIED) return "pass cap";
    if (!why) D.copied++;
    return why;
}

void print_skip(FILE* f, const char* why) {
    if (why) fprintf(f, " skipped: %s", why);
}

void target_line(VkExec* ex, const VkExecTarget* t, const char* tag, int n) {
    FILE* f = D.passes_f;
    const tex_t* tex = t->tex;
    // A target without an image has nothing to copy; it is still listed so that its slot does not
    // vanish from the description.
    if (!t->image) {
        fprintf(f, "  %s: nvn %#x target %d %ux%u: not renderable, left out\n", tag, tex ? (unsigned)tex->d.format : 0u,
                tex ? tex->d.target : 0, tex ? tex->d.width : 0u, tex ? tex->d.height : 0u);
        return;
    }
    char fb[16];
    const char* fn = fmt_name(t->format, fb, sizeof fb);
    char name[NAME_CAP];
    bounded(name, sizeof name, "pass_%04d_%s_%ux%u_%d_%s", n, tag, t->width, t->height, (int)t->format, fn);
    const char* why = D.pass_skip;
    if (!why && t->samples > 1) why = "multisampled";
    // Here the target's size counts blocks, while the copy extent needs the texture's own texels
    // at this level, at least 1 each way. The target size therefore goes in as the size of the
    // copied data and tex gives the extent.
    if (!why && t->blocks && tex) {
        const uint32_t tw = tex->d.width >> t->level, th = tex->d.height >> t->level;
        const VkExtent3D ext = {tw ? tw : 1, th ? th : 1, 1};
        why = vk_dump_copy_region(ex, t->image, t->format, t->aspect, t->level, t->is3d ? 0 : t->base_layer,
                                  t->is3d ? t->base_layer : 0, ext, t->width, t->height, 1, name);
    } else if (!why && t->is3d) {
        why = "3D slice (the volume is dumped as lut<id> where it is sampled)";
    } else if (!why) {
        why = vk_dump_copy_region(ex, t->image, t->format, t->aspect, t->level, t->base_layer, 0,
                                  VkExtent3D{t->width, t->height, 1}, t->width, t->height, 1, name);
    }
    fprintf(f, "  %s: nvn %#x %s(%d) %ux%u level %u layers %u+%u samples %u addr %#llx -> %s.png", tag,
            (unsigned)t->nvn_format, fn, (int)t->format, t->width, t->height, t->level, t->base_layer, t->layers,
            t->samples, (unsigned long long)(tex ? (uint64_t)(uintptr_t)tex->mem : 0), name);
    print_skip(f, why);
    fputc('\n', f);
}

// BC formats are copied as their blocks.
VkFormat block_format(VkFormat vf) {
    // 8-byte blocks are copied as two 32-bit words and 16-byte blocks as four, which gives one
    // picture pixel per block. The first test must come first, because 139 and 140 lie inside the
    // second range.
    if ((vf >= 131 && vf <= 134) || (vf >= 139 && vf <= 140)) return VK_FORMAT_R32G32_UINT;
    if (vf >= 135 && vf <= 146) return VK_FORMAT_R32G32B32A32_UINT;
    return VK_FORMAT_UNDEFINED;
}

void flush_luts(VkExec* ex, int n) {
    for (int i = 0; i < D.nluts; i++) {
        const Lut* l = &D.luts[i];
        const VkFormat bf = block_format(l->format);
        const VkFormat cf = bf ? bf : l->format;
        char fb[16];
        char name[NAME_CAP];
        bounded(name, sizeof name, "pass_%04d_%s%d_L%u_%ux%ux%u_%d_%s%s", n, l->is2d ? "tex" : "lut", l->id, l->layer,
                 l->w, l->h, l->d, (int)l->format, fmt_name(l->format, fb, sizeof fb), bf ? "_blocks" : "");
        // For blocks the extent stays in texels while the data size is in blocks, rounded up: a
        // width of 130 gives (130 + 3) / 4 = 33. The picture then shows scaled block words, not
        // colours.
        const char* why =
            bf ? vk_dump_copy_region(ex, l->image, cf, VK_IMAGE_ASPECT_COLOR_BIT, 0, l->layer, 0,
                                     VkExtent3D{l->w, l->h, l->d}, (l->w + 3) / 4, (l->h + 3) / 4, l->d, name)
               : vk_dump_copy_region(ex, l->image, cf, VK_IMAGE_ASPECT_COLOR_BIT, 0, l->layer, 0,
                                     VkExtent3D{l->w, l->h, l->d}, l->w, l->h, l->d, name);
        fprintf(D.passes_f, "  %s tex %d -> %s.png", l->is2d ? "2D" : "3D", l->id, name);
        print_skip(D.passes_f, why);
        fputc('\n', D.passes_f);
    }
    D.nluts = 0;
}

void watch_snapshot(VkExec* ex, int n) {
    // A null name marks the snapshot as one of the watched range for buf_done.
    if (D.bd_size) vk_dump_snap_range(ex, D.bd_addr, D.bd_size, n, nullptr);
}

void region_text(char* buf, size_t cap, const NVNcopyRegion& r) {
    bounded(buf, cap, "(%d,%d,%d %dx%dx%d)", r.xoffset, r.yoffset, r.zoffset, r.width, r.height, r.depth);
}
void texture_text(char* buf, size_t cap, const tex_t* t) {
    if (!t) {
        bounded(buf, cap, "null");
        return;
    }
    bounded(buf, cap, "addr %#llx nvn-fmt %#x %ux%ux%u", (unsigned long long)(uintptr_t)t->mem, (unsigned)t->d.format,
             t->d.width, t->d.height, t->d.depth);
}

// Queues a sampled texture's layers for pictures at the end of the pass (rec_lock held).
void queue_lut_locked(const VkTexImage* t, int id) {
    if (!in_dump()) return;
    int i = 0;
    while (i < D.nluts_done && D.luts_done[i] != t->image) i++;
    // Returns when the image was seen before in this dump or the table of seen images is full.
    // Being marked here, the image is passed over by later draws.
    if (i < D.nluts_done || D.nluts_done == MAX_LUTS) return;
    D.luts_done[D.nluts_done++] = t->image;
    const bool is3d = t->type == VK_IMAGE_TYPE_3D;
    const uint32_t layers = is3d ? 1 : t->layers ? t->layers : 1;
    for (uint32_t l = 0; l < layers && D.nluts < MAX_LUTS; l++)
        D.luts[D.nluts++] = Lut{t->image, t->format, t->width, t->height, is3d ? t->depth : 1, l, id, !is3d};
}

// ---- draw groups and binding descriptions ----

// A growable text.
struct Str {
    char* s;
    size_t n, cap;
};

__attribute__((format(printf, 2, 3))) void sp(Str* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures. va_list cannot be reused after vsnprintf, so it is started
    // again for the real write.
    const int need = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (need < 0) return;
    if (b->n + (size_t)need + 1 > b->cap) {
        // Room for the text and its terminator, doubled so that many small appends do not
        // reallocate each time. n leaves the terminator out, so the next append overwrites it. s
        // stays null until something is appended.
        const size_t cap = 2 * (b->n + (size_t)need + 1);
        char* t = (char*)realloc(b->s, cap);
        if (!t) out_of_memory();
        b->s = t;
        b->cap = cap;
    }
    va_start(ap, fmt);
    vsnprintf(b->s + b->n, b->cap - b->n, fmt, ap);
    va_end(ap);
    b->n += (size_t)need;
}

// The replay state's stage of a shader-store stage, and its printed name.
int nvn_stage(int gfx_stage) { return gfx_stage == GFX_STAGE_VS ? 0 : gfx_stage == GFX_STAGE_FS ? 1 : 5; }
const char* stn(int stage) { return stage == 0 ? "vs" : stage == 1 ? "fs" : stage == 5 ? "cs" : "?"; }

void decl_type(char* buf, size_t cap, uint16_t type) {
    static const char* const names[] = {"?", "1D", "buffer", "2D", "3D", "cube"};
    // The low byte selects the dimension and higher bits add suffixes: 0x503 is 3 plus 0x100 and
    // 0x400, printed as 2DArrayShadow.
    const uint32_t lo = type & 0xff;
    bounded(buf, cap, "%s%s%s%s", lo >= 1 && lo <= 5 ? names[lo] : "?", type & 0x100 ? "Array" : "",
            type & 0x200 ? "MS" : "", type & 0x400 ? "Shadow" : "");
}

const char* view_type_name(VkImageViewType t) {
    static const char* const names[] = {"1D", "2D", "3D", "cube", "1DArray", "2DArray", "cubeArray"};
    return (uint32_t)t < 7 ? names[t] : "?";
}

const char* wrap_name(uint32_t w) {
    static const char* const names[] = {"clamp",           "repeat",       "mirror_clamp",    "mirror_clamp_edge",
                                        "mirror_clamp_border", "clamp_border", "mirrored_repeat", "clamp_edge"};
    return w < 8 ? names[w] : "?";
}

void sampler_text(Str* b, int sid) {
    samp_par p;
    if (!vk_sampler_params(sid, &p)) {
        sp(b, " | samp %d empty (default sampler)", sid);
        return;
    }
    static const char* const mins[] = {"N", "L", "N_mipN", "L_mipN", "N_mipL", "L_mipL"};
    // The filter modes come in pairs: odd values filter linearly within a level, 0 and 1 use no
    // mips, 2 and 3 take the nearest level, 4 and 5 blend levels. So 3 prints as min L, mip N.
    const uint32_t m = p.minf;
    sp(b, " | samp %d: mag %s min %s (vk min %s mip %s) wrap %s/%s/%s aniso %g lod %g..%g bias %g%s", sid,
       p.magf == 1 ? "L" : "N", m <= 5 ? mins[m] : "?", m == 1 || m == 3 || m == 5 ? "L" : "N",
       m <= 1 ? "none" : m <= 3 ? "N" : "L", wrap_name(p.ws), wrap_name(p.wt), wrap_name(p.wr), p.aniso, p.lod_min,
       p.lod_max, p.lod_bias, p.cmp_mode ? " compare" : "");
}

bool lut_format(VkFormat f) {
    return f == VK_FORMAT_R8_UNORM || f == VK_FORMAT_R8G8_UNORM || f == VK_FORMAT_R8G8B8A8_UNORM ||
           f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB;
}

// Whether a sampled texture gets a picture at the end of the pass; queues it (rec_lock held).
void lut_decide(const VkTexImage* img, int id, bool texture) {
    bool wanted = false;
    for (int i = 0; i < D.nwant_tex; i++) {
        const uint32_t a = D.want_tex[i][0], b = D.want_tex[i][1];
        // With a second number the pair is a size, otherwise the first is an id: "256x128" matches
        // textures of that size and "123" matches id 123.
        if (b ? a == img->width && b == img->height : a == (uint32_t)id) wanted = true;
    }
    const bool is2d = img->type == VK_IMAGE_TYPE_2D, single = img->samples <= 1;
    // Volumes are taken whenever they are bound. A single-sampled 2D image needs a request, or
    // must be a sampled texture in an 8-bit colour format of at most 1048576 texels, such as
    // 1024x1024.
    if (img->type == VK_IMAGE_TYPE_3D || (wanted && is2d && single) ||
        (texture && is2d && single && (uint64_t)img->width * img->height <= 1048576 && lut_format(img->format)))
        queue_lut_locked(img, id);
}

// Appends a line or more per binding and queues sampled images for pictures on the way, so it
// needs rec_lock. Draws run it only when they start a new group; a draw that joins a group or
// exceeds MAX_ENTS queues nothing.
void describe_bindings(Str* b, const VkExec* ex, const VkPipeInfo* info) {
    if (!info) return;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        if (!res) continue;
        const int ns = nvn_stage(bd->stage);
        const char* st = stn(ns);
        if (bd->kind == GFX_RES_SSBO) {
            sp(b, "    %s ssbo at c%d+%#x%s, bound:", st, res->cbuf_slot, 4u * res->handle, res->flags & 1 ? " written" : "");
            // Lists the stage's bound storage buffers rather than one slot, because the shader
            // finds its buffer through an address stored at the constant-buffer position printed
            // before.
            for (int s = 0; s < 16; s++)
                if (ex->ssbo[ns][s].addr)
                    sp(b, " %d=%#llx+%#llx", s, (unsigned long long)ex->ssbo[ns][s].addr,
                       (unsigned long long)ex->ssbo[ns][s].size);
            sp(b, "\n");
            continue;
        }
        if (bd->kind == GFX_RES_UBO) {
            // Constant buffers 3 to 20 map to replay slots 0 to 17; others are passed over, as is
            // the whole kind when KEZ_DUMP_UBO is off.
            if (!D.dump_ubo || res->slot < 3 || res->slot > 20) continue;
            const p_bind_buf& u = ex->ubo[ns][res->slot - 3];
            sp(b, "    %s ubo c%d addr %#llx size %#llx", st, res->slot, (unsigned long long)u.addr,
               (unsigned long long)u.size);
            VkMemSpan span;
            if (!u.addr || !vk_mem_resolve(u.addr, 1, &span)) {
                sp(b, " (not mapped)\n");
                continue;
            }
            // Cut to the bound size, to what is mapped from the address on, and to 16 bytes for
            // each requested vector. A bound size of 0 means "up to the end of the mapping".
            uint64_t n = u.size && u.size < span.avail ? u.size : span.avail;
            if (n > 16ull * D.dump_ubo) n = 16ull * D.dump_ubo;
            // The extra four floats cover a length that is not a multiple of 4 and avoid a
            // zero-sized request; zeroing keeps bytes that the peek does not fill defined.
            float* data = (float*)calloc(n / 4 + 4, sizeof(float));
            if (!data) out_of_memory();
            const int bits = vk_exec_ub_peek(ex, u.addr, data, n);
            sp(b, " (%s%s)", bits & 2 ? "submit snapshot" : bits & 4 ? "guest memory" : "unreadable",
               bits & 1 ? " + updates of this submission" : "");
            if (bits & 6)
                for (uint64_t k = 0; k < (uint64_t)D.dump_ubo && (k + 1) * 16 <= n; k++)
                    sp(b, "%s[%llu] %g %g %g %g", k % 4 ? " " : "\n      ", (unsigned long long)k, data[k * 4],
                       data[k * 4 + 1], data[k * 4 + 2], data[k * 4 + 3]);
            free(data);
            sp(b, "\n");
            continue;
        }
        if (bd->kind != GFX_RES_TEX && bd->kind != GFX_RES_IMG) continue;
        const bool is_img = bd->kind == GFX_RES_IMG;
        const char* kn = is_img ? "img" : "tex";
        if (bd->type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || bd->type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
            sp(b, "    %s %s slot %d: buffer texture (zero view bound)\n", st, kn, res->slot);
            continue;
        }
        const int count = res->count ? res->count : 1;
        const bool neg_array = count > 1 && res->slot < 0;
        char decl[32];
        decl_type(decl, sizeof decl, res->type);
        for (int j = 0; j < count; j++) {
            int slot = res->slot + j;
            bool has_slot = true;
            if (neg_array) {
                // For arrays with a negative slot the position comes from the handle's byte
                // offset: 4 * handle + 8 * j - 32, in units of 8. Handle 8 with j 2 gives offset
                // 16, slot 2. Offsets outside 0..252 have no slot.
                const int off = 4 * (int)res->handle + 8 * j - 32;
                has_slot = off >= 0 && off <= 252;
                slot = off / 8;
            }
            uint64_t handle = 0;
            if (has_slot && slot >= 0) {
                if (is_img && slot < 32)
                    handle = ex->img[ns][slot];
                else if (!is_img && slot < 128)
                    handle = ex->tex[ns][slot];
            }
            // Empty elements of such an array are dropped, while an empty ordinary slot is
            // reported as a dummy.
            if (neg_array && !handle) continue;
            sp(b, "    %s %s slot %d%s decl %s%s: ", st, kn, slot, neg_array ? " (array element)" : "", decl,
               is_img && (res->flags & 4) ? " store" : "");
            if (!handle) {
                sp(b, "no handle (dummy)\n");
                continue;
            }
            // The low 20 bits of a handle are the texture id and the bits above them the sampler
            // id, which sampler_text receives further down.
            const int id = (int)(handle & 0xfffff);
            view_t v{};
            int hv = 0;
            const VkTexImage* img = vk_texture_by_id(id, &v, &hv);
            if (!img) {
                sp(b, "tex %d unresolved (dummy)\n", id);
                continue;
            }
            char fb[16];
            sp(b, "tex %d %s(%d) %ux%ux%u levels %u layers %u image %s", id, fmt_name(img->format, fb, sizeof fb),
               (int)img->format, img->width, img->height, img->depth, img->levels, img->layers,
               view_type_name(img->view_type));
            if (hv) {
                if (v.set_format) sp(b, " view-nvn-fmt %#x", (unsigned)v.format);
                if (v.set_levels) sp(b, " view-levels %u+%u", (unsigned)v.base_level, (unsigned)v.nlevels);
                if (v.set_layers) sp(b, " view-layers %u+%u", (unsigned)v.min_layer, (unsigned)v.nlayers);
            }
            if (!is_img) {
                if (res->separate)
                    sp(b, " | separate sampler (not replayed: default sampler)");
                else
                    sampler_text(b, (int)(handle >> 20));
            }
            uint32_t uploads = 0;
            int last = 0, written = 0;
            vk_texture_debug(img, &uploads, &last, &written);
            sp(b, " | addr %#llx mirrored %d gpu_owned %d bound %d uploads %u last-check %d written-since %d",
               (unsigned long long)img->addr, img->mirrored, img->gpu_owned, img->bound, uploads, last, written);
            sp(b, " | swz image %u%u%u%u slot %u%u%u%u", img->swz[0], img->swz[1], img->swz[2], img->swz[3],
               img->chan[0], img->chan[1], img->chan[2], img->chan[3]);
            if (hv && v.set_swizzle) sp(b, " view %u%u%u%u", v.swz[0], v.swz[1], v.swz[2], v.swz[3]);
            sp(b, "\n");
            lut_decide(img, id, !is_img);
        }
    }
}

// Together with the pipeline this is the grouping key of vk_dump_draw. Texture handles, image
// handles and storage buffer addresses enter it, but not uniform buffers, so draws that differ
// only in uniforms share a group and its text.
uint64_t bindings_hash(const VkExec* ex, const VkPipeInfo* info) {
    uint64_t h = FNV0;
    if (!info) return h;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        if (!res) continue;
        const int ns = nvn_stage(bd->stage);
        if (bd->kind == GFX_RES_SSBO && res->slot >= 0 && res->slot <= 15) {
            h = fnv(h, &ex->ssbo[ns][res->slot].addr, 8);
        } else if (bd->kind == GFX_RES_TEX || bd->kind == GFX_RES_IMG) {
            const int count = res->count ? res->count : 1;
            for (int j = 0; j < count; j++) {
                const int slot = res->slot + j;
                if (bd->kind == GFX_RES_TEX && slot >= 0 && slot < 128) h = fnv(h, &ex->tex[ns][slot], 8);
                if (bd->kind == GFX_RES_IMG && slot >= 0 && slot < 32) h = fnv(h, &ex->img[ns][slot], 8);
                h *= 0x100000001b3ull;
            }
        }
    }
    return h;
}

// The newest compute range of this dump that overlaps [a, a + n).
const CsRange* cs_overlap(uint64_t a, uint64_t n) {
    for (int i = D.ncs - 1; i >= 0; i--)
        if (D.cs[i].addr < a + n && a < D.cs[i].addr + D.cs[i].size) return &D.cs[i];
    return nullptr;
}

void vread_note(uint64_t a, uint64_t n, int ssbo, int idx, uint64_t vs, int draw, const VkPipeState* ps) {
    if (!a || !n) return;
    const CsRange* c = cs_overlap(a, n);
    if (!c) return;
    // The same range read by the same vertex shader is one record with a count; the first draw's
    // index and layout stand for the rest.
    for (int i = 0; i < D.nvreads; i++)
        if (D.vreads[i].addr == a && D.vreads[i].size == n && D.vreads[i].vs == vs) {
            D.vreads[i].draws++;
            return;
        }
    if (D.nvreads == MAX_VREADS) {
        D.vreads_over++;
        return;
    }
    VRead* r = &D.vreads[D.nvreads++];
    *r = VRead{a, n, vs, draw, 1, ssbo, idx, c->pass, c->slot, {}};
    if (!ssbo && ps) {
        char* o = r->layout;
        size_t left = sizeof r->layout;
        int k = snprintf(o, left, " stride %u divisor %u attrs", ps->vstream[idx].stride, ps->vstream[idx].divisor);
        // Each piece is appended behind the last, with left shrinking to match. snprintf returns
        // the length it wanted, so k at or above left means the text was cut and the loop ends
        // before o could leave the buffer.
        for (int i = 0; i < 16 && k > 0 && (size_t)k < left; i++) {
            const va_st w = ps->vattr[i];
            if (!w || (int)nvn_field_get(w, VA_STREAM) != idx) continue;
            o += k;
            left -= (size_t)k;
            k = snprintf(o, left, " %d:%#x@%u", i, (unsigned)w, (unsigned)nvn_field_get(w, VA_OFFSET));
        }
    }
}

void vreads_flush(VkExec* ex, int n) {
    for (int i = 0; i < D.nvreads; i++) {
        const VRead* r = &D.vreads[i];
        char name[96];
        bounded(name, sizeof name, "pass_%04d_vread_%llx", n, (unsigned long long)r->addr);
        const uint64_t cut = 4ull << 20;
        // The copy is recorded at the end of the pass and limited to 4 MiB, while the line below
        // prints the full size.
        const char* why = vk_dump_snap_range(ex, r->addr, r->size < cut ? r->size : cut, n, name);
        fprintf(D.passes_f,
                "  draw %d (+%d like it) vs %016llx reads %s %d %#llx+%#llx%s, written by dispatch %d ssbo %d -> %s.bin",
                r->draw, r->draws - 1, (unsigned long long)r->vs, r->ssbo ? "vs ssbo" : "vbuf", r->idx,
                (unsigned long long)r->addr, (unsigned long long)r->size, r->layout, r->src_pass, r->src_slot, name);
        print_skip(D.passes_f, why);
        fputc('\n', D.passes_f);
    }
    if (D.vreads_over) fprintf(D.passes_f, "  ... %d more draw reads of dispatch output\n", D.vreads_over);
    D.nvreads = D.vreads_over = 0;
}

}  // namespace

// ---- settings, folders and the dump's window ----

int vk_dump_armed() { return __atomic_load_n(&armed, __ATOMIC_ACQUIRE); }

const char* vk_dump_dir() { return D.dir; }

void vk_dump_init() {
    // A second call must not read the settings again, since that would reopen and truncate the
    // dump's files.
    if (D.init_done) return;
    D.init_done = 1;
    D.finished = 0;
    const char* v = setting("KEZ_DUMP");
    if (!v) return;
    if (!strcmp(v, "key")) {
        D.key_mode = 1;
        D.dump_frame = D.dump_last = NONE;
    } else {
        char* end = nullptr;
        const unsigned long long n = strtoull(v, &end, 10);
        // Text that does not start with a number, or frame 0, leaves dumps unarmed.
        if (end == v || n == 0) return;
        D.dump_frame = n;
    }
    const long long seq = decimal("KEZ_DUMP_SEQ", 1);
    // Clamped to 1..60 frames. Start frame 120 with a sequence of 3 covers 120 to 122, as both
    // ends are included.
    D.seq_frames = seq < 2 ? 1 : seq > 60 ? 60 : (int)seq;
    if (!D.key_mode) D.dump_last = D.dump_frame + (uint64_t)D.seq_frames - 1;
    const long long mw = decimal("KEZ_DUMP_MINW", 0);
    D.min_w = mw < 0 ? 0 : mw > 0xffffffffll ? 0xffffffffu : (uint32_t)mw;
    if (!D.key_mode) {
        const long long lf = decimal("KEZ_DUMP_LOG", 0);
        D.log_from = lf > 0 ? (uint64_t)lf : 0;
    }
    D.skip_runs = flag("KEZ_DUMP_SKIP_RUNS");
    const long long ubo = decimal("KEZ_DUMP_UBO", 0);
    // The value counts 16-byte vectors to print, except that 1 works as a plain "on" and means 16;
    // the limit is 4096.
    D.dump_ubo = ubo < 1 ? 0 : ubo == 1 ? 16 : ubo > 4096 ? 4096 : (int)ubo;
    D.dump_ssbo = flag("KEZ_DUMP_SSBO");
    if (const char* t = setting("KEZ_DUMP_TEX")) {
        const char* p = t;
        // Reads a comma-separated list of up to 16 ids or sizes. "123,256x128" gives {123, 0} and
        // {256, 128}.
        while (*p && D.nwant_tex < 16) {
            char* end = nullptr;
            const unsigned long a = strtoul(p, &end, 10);
            p = end;
            unsigned long b = 0;
            if (*p == 'x') {
                b = strtoul(p + 1, &end, 10);
                p = end;
            }
            D.want_tex[D.nwant_tex][0] = (uint32_t)a;
            D.want_tex[D.nwant_tex][1] = (uint32_t)b;
            D.nwant_tex++;
            if (*p == ',')
                p++;
            else if (*p)  // neither a separator nor the end: nothing more to read
                break;
        }
    }
    if (const char* b = setting("KEZ_DUMP_DIR")) {
        bounded(D.dir_base, sizeof D.dir_base, "%s", b);
        D.has_base = 1;
    }
    if (const char* b = setting("KEZ_DUMP_BUF")) {
        uint64_t* fields[] = {&D.bd_addr, &D.bd_size, &D.bd_off, &D.bd_stride};
        const char* p = b;
        uint64_t vals[6] = {};
        // Fields are address, size, offset, stride, width and height, separated by colons, and
        // base 0 accepts 0x-prefixed hex. A missing tail stays 0, so address and size alone give
        // change reports without a grid.
        for (int i = 0; i < 6; i++) {
            char* end = nullptr;
            vals[i] = strtoull(p, &end, 0);
            p = end;
            if (*p != ':') break;
            p++;
        }
        for (int i = 0; i < 4; i++) *fields[i] = vals[i];
        // Grids work in 4-byte words, so a stride of 18 becomes 16.
        D.bd_stride &= ~3ull;
        D.bd_w = (uint32_t)vals[4];
        D.bd_h = (uint32_t)vals[5];
        if (!D.bd_w || !D.bd_h) D.bd_stride = 0;
    }
    if (D.key_mode) {
        // In key mode the folder is created later, at the request. The release store comes after
        // the settings are filled in, so a thread that sees armed set through the acquire load
        // also sees them.
        __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
        rt_log("vk_dump: each F12 in the game window dumps the next %d frame(s) to a new dump-f12-* folder",
               D.seq_frames);
        return;
    }
    if (!open_dump()) {
        disarm(D.dir);
        return;
    }
    __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
    rt_log("vk_dump: frames %llu..%llu go to %s", (unsigned long long)D.dump_frame, (unsigned long long)D.dump_last,
           D.dir);
}

void vk_dump_request() {
    if (!D.key_mode || !vk_dump_armed()) return;
    plat_mutex_lock(&D.rec_lock);
    // A dump is pending or running, so a second F12 is ignored. The window returns to NONE only
    // after vk_dump_present has closed the files.
    if (D.dump_frame != NONE) {
        plat_mutex_unlock(&D.rec_lock);
        return;
    }
    dump_reset();
    if (!open_dump()) {
        disarm(D.dir);
        plat_mutex_unlock(&D.rec_lock);
        return;
    }
    D.finished = 0;
    const uint64_t f = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    // The frame in progress, f + 1, is already partly recorded, so the dump starts with the next.
    // With f 100 and 3 frames it covers 102, 103 and 104.
    D.dump_frame = f + 2;
    D.dump_last = f + (uint64_t)D.seq_frames + 1;
    rt_log("vk_dump: F12: frames %llu..%llu go to %s", (unsigned long long)D.dump_frame,
           (unsigned long long)D.dump_last, D.dir);
    plat_mutex_unlock(&D.rec_lock);
}

void vk_dump_present(uint64_t frame) {
    if (!vk_dump_armed() || frame != D.dump_last) return;
    plat_mutex_lock(&D.rec_lock);
    // Set first so that enter() refuses further work; the lock waits for a hook that is still
    // writing to finish.
    D.finished = 1;
    const int described = D.seq;
    plat_mutex_unlock(&D.rec_lock);
    // Every copy's completion has run once the GPU finished what was issued (no device: none was).
    if (vk_ctx()) vk_sync_finish();
    plat_mutex_lock(&D.img_lock);
    if (D.images_f) fclose(D.images_f);
    if (D.bufs_f) fclose(D.bufs_f);
    D.images_f = D.bufs_f = nullptr;
    plat_mutex_unlock(&D.img_lock);
    plat_mutex_lock(&D.rec_lock);
    if (D.passes_f) fclose(D.passes_f);
    D.passes_f = nullptr;
    plat_mutex_unlock(&D.rec_lock);
    rt_log("vk_dump: frames %llu..%llu: %d passes and dispatches, about %llu MB of PNGs in %s",
           (unsigned long long)D.dump_frame, (unsigned long long)frame, described,
           (unsigned long long)(__atomic_load_n(&D.png_bytes, __ATOMIC_RELAXED) >> 20), D.dir);
    if (D.key_mode) {
        plat_mutex_lock(&D.rec_lock);
        // Comes last, after the files are closed, as it is what lets vk_dump_request open the next
        // folder.
        D.dump_frame = D.dump_last = NONE;
        plat_mutex_unlock(&D.rec_lock);
    }
}

// ---- the capture engine ----

uint64_t vk_dump_png_estimate(VkFormat vf, uint32_t w, uint32_t h, uint32_t d) {
    const Fmt* f = fmt_of(vf);
    return f ? png_estimate(f, w, h, d) : 0;
}

int64_t vk_dump_png_bytes() { return __atomic_load_n(&D.png_bytes, __ATOMIC_RELAXED); }

// Records a copy of one image region and queues its decoding; null means queued, otherwise a
// literal reason. ext is the region in image texels, w, h and d the size of the copied data in
// texels of vf, which differ for block formats. The checks come before the allocation, so a
// refusal records nothing.
const char* vk_dump_copy_region(VkExec* ex, VkImage image, VkFormat vf, VkImageAspectFlags aspect, uint32_t level,
                                uint32_t layer, uint32_t z, VkExtent3D ext, uint32_t w, uint32_t h, uint32_t d,
                                const char* name) {
    const Fmt* f = fmt_of(vf);
    if (!f) return "format not decoded";
    const uint64_t texels = (uint64_t)w * h * d;
    // In the log window only images up to 65536 texels, such as 256x256, are copied.
    if (!in_dump() && texels > 65536) return "logged frame, large image";
    if (w < D.min_w) return "narrower than KEZ_DUMP_MINW";
    VkImageAspectFlags copy_aspect;
    // A buffer copy may name only one of depth and stencil, so depth is chosen where both are
    // present.
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        copy_aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        copy_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    else
        return "stencil only";
    const int64_t est = (int64_t)png_estimate(f, w, h, d);
    if (__atomic_load_n(&D.png_bytes, __ATOMIC_RELAXED) + est > PNG_CAP) return "PNG cap reached";
    const uint64_t bytes = texels * f->bytes;
    if (__atomic_load_n(&D.inflight, __ATOMIC_RELAXED) + (int64_t)bytes > INFLIGHT_CAP)
        return "too many copies in flight";
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t* map;
    if (!ex || !ex->cb || !host_buffer(bytes, &buf, &alloc, &map)) return "host buffer allocation failed";
    Job* j = (Job*)calloc(1, sizeof(Job));
    if (!j) out_of_memory();
    j->buf = buf;
    j->alloc = alloc;
    j->map = map;
    j->bytes = bytes;
    j->f = f;
    j->w = w, j->h = h, j->d = d;
    bounded(j->name, sizeof j->name, "%s", name);
    barrier_to_copy(ex->cb);
    // Row length and image height stay 0, which Vulkan takes as tightly packed; finish_picture
    // indexes the buffer on that assumption.
    VkBufferImageCopy r = {};
    r.imageSubresource.aspectMask = copy_aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layer;
    r.imageSubresource.layerCount = 1;
    r.imageOffset = {0, 0, (int32_t)z};
    r.imageExtent = ext;
    rc_vkCmdCopyImageToBuffer(ex->cb, image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    // Makes the copied bytes available to host reads once the submission has completed; job_done's
    // invalidate does the host's part.
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Three commands were recorded: a barrier, the copy and another barrier.
    ex->recorded += 3;
    __atomic_add_fetch(&D.png_bytes, est, __ATOMIC_RELAXED);
    __atomic_add_fetch(&D.inflight, (int64_t)bytes, __ATOMIC_RELAXED);
    // The job now belongs to job_done. The image itself is not read again, so later passes may
    // overwrite it.
    vk_completion_add(ex->fence, job_done, j);
    return nullptr;
}

const char* vk_dump_snap_range(VkExec* ex, uint64_t addr, uint64_t size, int pass, const char* name) {
    VkMemSpan sp;
    // Resolving a single byte first separates an unmapped start from a range that begins mapped
    // but does not stay in one mapping. The second call also fills the span used for the copy.
    if (!vk_mem_resolve(addr, 1, &sp)) return "not mapped";
    if (!vk_mem_resolve(addr, size, &sp)) return "range crosses a mapping";
    if (vk_mirror_on && sp.pool) vk_mem_pick(&sp);
    BufJob* j = (BufJob*)calloc(1, sizeof(BufJob));
    if (!j) out_of_memory();
    if (name) bounded(j->name, sizeof j->name, "%s", name);
    j->pass = pass;
    j->size = size;
    if (!ex || !ex->cb || !host_buffer(size, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return "no host buffer";
    }
    barrier_to_copy(ex->cb);
    VkBufferCopy r = {sp.offset, 0, size};
    rc_vkCmdCopyBuffer(ex->cb, sp.buffer, j->buf, 1, &r);
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded += 3;
    vk_completion_add(ex->fence, buf_done, j);
    return nullptr;
}

void vk_dump_queue_lut(const VkTexImage* t, int id) {
    if (!t || !enter()) return;
    queue_lut_locked(t, id);
    leave();
}

// Decodes texels already in host memory at once, without a GPU copy and without touching the
// dump's byte counters. The caller keeps ownership of texels, and 0 means the format is not known.
int vk_dump_picture(const void* texels, VkFormat vf, uint32_t w, uint32_t h, uint32_t d, const char* name) {
    const Fmt* f = fmt_of(vf);
    if (!f) return 0;
    Job j = {};
    j.map = (const uint8_t*)texels;
    j.f = f;
    j.w = w, j.h = h, j.d = d;
    bounded(j.name, sizeof j.name, "%s", name);
    finish_picture(&j);
    return 1;
}

void vk_dump_watch(int pass, const void* bytes) {
    plat_mutex_lock(&D.img_lock);
    watch_locked(pass, (const uint8_t*)bytes);
    plat_mutex_unlock(&D.img_lock);
}

// ---- description files ----

uint64_t vk_dump_shader_hash(const GfxShader* s) {
    if (!s) return 0;
    // Cached by shader pointer, so hashing and writing the SPIR-V happen once while the table has
    // room. Past MAX_MEMO shaders, both are repeated on each call.
    for (int i = 0; i < nmemo; i++)
        if (memo[i].s == s) return memo[i].h;
    uint64_t words = 0;
    const uint32_t* w = gfx_shader_spirv(s, &words);
    const uint64_t h = w ? fnv(FNV0, w, words * 4) : FNV0;
    if (w && D.dir[0]) {
        char path[PATH_CAP];
        bounded(path, sizeof path, "%s/sh_%016llx.spv", D.dir, (unsigned long long)h);
        if (FILE* f = fopen(path, "wb")) {
            fwrite(w, 4, words, f);
            fclose(f);
        }
    }
    if (nmemo < MAX_MEMO) memo[nmemo++] = Memo{s, h};
    return h;
}

void vk_dump_pass_end(VkExec* ex) {
    if (!enter()) return;
    // Passes and dispatches share this numbering, and the picture and snapshot names use the same
    // number, so files sort in command order.
    const int n = D.seq++;
    const uint64_t sig = targets_sig(ex);
    D.pass_skip = pass_decide(true, sig);
    // Stored for skipped passes too, so a long run on the same targets keeps comparing equal to
    // its predecessor.
    D.last_targets = sig;
    FILE* f = D.passes_f;
    fprintf(f, "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu", n, D.pass_draws,
            ex->pass_w, ex->pass_h, ex->pass_layers, (unsigned long long)ex->fence, (unsigned long long)frame_now());
    if (ex->has_vp) fprintf(f, ", viewport %gx%g at %g,%g", ex->vp[0][2], ex->vp[0][3], ex->vp[0][0], ex->vp[0][1]);
    fputc('\n', f);
    static const char* const tags[8] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    for (int i = 0; i < 8; i++)
        if (ex->color[i].tex) target_line(ex, &ex->color[i], tags[i], n);
    if (ex->depth.tex) target_line(ex, &ex->depth, "td", n);
    for (int i = 0; i < D.nents; i++) fprintf(f, "  pipe %d (draws %d): %s", i, D.ents[i].draws, D.ents[i].text);
    drop_groups();
    if (D.ents_over) fprintf(f, "  ... %d more draws with other pipeline/texture sets\n", D.ents_over);
    if (D.pass_skip)
        D.nluts = 0;
    else
        flush_luts(ex, n);
    // Runs even for a pass without pictures, so a change of the watched range is pinned to the
    // right pass.
    watch_snapshot(ex, n);
    vreads_flush(ex, n);
    fflush(f);
    D.pass_draws = 0;
    D.ents_over = 0;
    leave();
}

// The storage images a dispatch stores to get pictures (rec_lock held).
static void storage_writes(VkExec* ex, const VkPipeInfo* info, int n) {
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        // Only images that the shader stores to, flag bit 4, are of interest; the ones it merely
        // reads were not changed by this dispatch.
        if (!res || bd->kind != GFX_RES_IMG || !(res->flags & 4) || bd->type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) continue;
        const int slot = res->slot;
        if (slot < 0 || slot >= 32 || !ex->img[5][slot]) continue;
        view_t v{};
        int hv = 0;
        const VkTexImage* img = vk_texture_by_id((int)(ex->img[5][slot] & 0xfffff), &v, &hv);
        if (!img) continue;
        const uint32_t level = hv && v.set_levels ? v.base_level : 0, layer = hv && v.set_layers ? v.min_layer : 0;
        // A view may name a level or layer that the image lacks, and copying that would be
        // invalid. A volume has only layer 0.
        if (level >= img->levels || layer >= (img->type == VK_IMAGE_TYPE_3D ? 1u : img->layers)) continue;
        // Each mip halves the size and stops at 1: a width of 5 at level 3 shifts to 0 and is
        // taken as 1.
        const uint32_t w = img->width >> level ? img->width >> level : 1;
        const uint32_t h = img->height >> level ? img->height >> level : 1;
        const uint32_t dd = img->type == VK_IMAGE_TYPE_3D ? (img->depth >> level ? img->depth >> level : 1) : 1;
        char fb[16], name[NAME_CAP];
        bounded(name, sizeof name, "pass_%04d_img%d_%ux%u%s_%d_%s", n, slot, w, h,
                img->type == VK_IMAGE_TYPE_3D && dd > 1 ? "x3d" : "", (int)img->format,
                fmt_name(img->format, fb, sizeof fb));
        if (img->type == VK_IMAGE_TYPE_3D)
            for (int k = 0; k < D.nluts_done; k++)
                if (D.luts_done[k] == img->image) D.luts_done[k] = VK_NULL_HANDLE;
        const char* why = img->samples > 1 ? "multisampled"
                                           : vk_dump_copy_region(ex, img->image, img->format, img->aspect, level, layer,
                                                                 0, VkExtent3D{w, h, dd}, w, h, dd, name);
        fprintf(D.passes_f, "  writes img slot %d level %u layer %u depth %u -> %s.png", slot, level, layer, dd, name);
        print_skip(D.passes_f, why);
        fputc('\n', D.passes_f);
    }
}

void vk_dump_draw(VkExec* ex, const VkPipeState* s, VkPipeline p, const VkPipeInfo* info) {
    if (!enter()) return;
    D.pass_draws++;
    // Reads are matched only once a dispatch of this dump has recorded ranges, which needs
    // KEZ_DUMP_SSBO; otherwise the shader hash and 32 slot checks per draw are saved.
    if (in_dump() && D.ncs && s) {
        const uint64_t vh = vk_dump_shader_hash(s->vs);
        for (int i = 0; i < 16; i++) vread_note(ex->vbuf[i].address, ex->vbuf[i].size, 0, i, vh, D.pass_draws - 1, s);
        for (int i = 0; i < 16; i++)
            if (ex->ssbo[0][i].addr && ex->ssbo[0][i].size)
                vread_note(ex->ssbo[0][i].addr, ex->ssbo[0][i].size, 1, i, vh, D.pass_draws - 1, s);
    }
    const uint64_t th = bindings_hash(ex, info);
    for (int i = 0; i < D.nents; i++)
        if (D.ents[i].p == p && D.ents[i].th == th) {
            // A known group needs no new description, which keeps a pass of many similar draws
            // cheap.
            D.ents[i].draws++;
            leave();
            return;
        }
    if (D.nents == MAX_ENTS) {
        D.ents_over++;
        leave();
        return;
    }
    Str b{};
    if (s) {
        sp(&b,
           "vs %016llx fs %016llx prog %llu prim %d cull %u/%u ds %u/%u/%u/st%u blend0 %u(%u/%u) mask %#x a2c %u poly %u "
           "fbl %u\n",
           (unsigned long long)vk_dump_shader_hash(s->vs), (unsigned long long)vk_dump_shader_hash(s->fs),
           (unsigned long long)(ex->prog ? ex->prog->serial : 0), s->prim, (unsigned)nvn_field_get(s->poly, POLY_CULL),
           (unsigned)nvn_field_get(s->poly, POLY_FRONT), (unsigned)nvn_field_get(s->ds, DS_DT),
           (unsigned)nvn_field_get(s->ds, DS_DW), (unsigned)nvn_field_get(s->ds, DS_DF),
           (unsigned)nvn_field_get(s->ds, DS_ST), (unsigned)(nvn_field_get(s->color, COLOR_BLEND_EN) & 1),
           (unsigned)nvn_field_get(s->blend[0], BLEND_SRC_RGB), (unsigned)nvn_field_get(s->blend[0], BLEND_DST_RGB),
           s->chmask.mask & 0xf, s->ms.a2c, (unsigned)nvn_field_get(s->poly, POLY_MODE), s->feedback);
    }
    describe_bindings(&b, ex, info);
    // The group takes over the text. An empty description becomes a lone newline from strdup, so
    // that drop_groups can free it like the others and the line in passes.txt still ends.
    D.ents[D.nents++] = Ent{p, th, 1, b.s ? b.s : strdup("\n")};
    leave();
}

void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline, const VkPipeInfo* info, const p_dispatch* d) {
    if (!enter()) return;
    const int n = D.seq++;
    D.pass_skip = pass_decide(false, 0);
    // A dispatch may have changed what the next pass reads, so that pass is not treated as a
    // repeat even with the same targets.
    D.last_targets = 0;
    FILE* f = D.passes_f;
    Str b{};
    describe_bindings(&b, ex, info);
    fprintf(f, "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n%s", n, d ? d->x : 0,
            d ? d->y : 0, d ? d->z : 0, (unsigned long long)vk_dump_shader_hash(cs),
            (unsigned long long)(ex->prog ? ex->prog->serial : 0), (unsigned long long)(d ? d->caller : 0),
            (unsigned long long)ex->fence, b.s ? b.s : "");
    free(b.s);
    // Must follow describe_bindings, which marks bound volumes as pictured. This call clears the
    // mark of those written, so the next pass that samples one pictures the new contents.
    if (!D.pass_skip && info) storage_writes(ex, info, n);
    if (D.pass_skip)
        D.nluts = 0;
    else
        flush_luts(ex, n);
    watch_snapshot(ex, n);
    if (in_dump() && D.dump_ssbo) {
        for (int s = 0; s < 16; s++) {
            const p_bind_buf& b = ex->ssbo[5][s];
            if (!b.addr || !b.size) continue;
            // Any bound storage buffer counts as written, whether or not the shader stores to it.
            // The full size is kept for overlap tests although the snapshot below stops at 4 MiB.
            if (D.ncs < MAX_CS) D.cs[D.ncs++] = CsRange{b.addr, b.size, n, s};
            char name[96];
            bounded(name, sizeof name, "pass_%04d_ssbo%d_%llx", n, s, (unsigned long long)b.addr);
            const uint64_t cut = 4ull << 20;
            const char* why = vk_dump_snap_range(ex, b.addr, b.size < cut ? b.size : cut, n, name);
            fprintf(f, "  ssbo %d %#llx+%#llx -> %s.bin%s", s, (unsigned long long)b.addr, (unsigned long long)b.size,
                    name, b.size > cut ? " (first 4 MiB)" : "");
            print_skip(f, why);
            fputc('\n', f);
        }
    }
    fflush(f);
    leave();
}

void vk_dump_update_ub(VkExec* ex, const p_update_ub* u) {
    // The cheap tests come first, since enter() must be the last one: once it succeeds the lock is
    // held and leave() has to follow.
    if (!D.dump_ubo || !u || !u->size || !enter()) return;
    FILE* f = D.passes_f;
    fprintf(f, "update ub after pass %d, draw %d of the open pass%s: %#llx+%#llx", D.seq - 1, D.pass_draws,
            ex->in_pass ? "" : " (outside a pass)", (unsigned long long)u->dst, (unsigned long long)u->size);
    const uint8_t* data = nvn_ub_data(u);
    // At most four whole 16-byte vectors are shown, so an update of 40 bytes prints two. memcpy
    // avoids relying on the data's alignment.
    for (uint64_t k = 0; k < 4 && (k + 1) * 16 <= u->size; k++) {
        float v[4];
        memcpy(v, data + k * 16, 16);
        fprintf(f, " [%llu] %g %g %g %g", (unsigned long long)k, v[0], v[1], v[2], v[3]);
    }
    fputc('\n', f);
    leave();
}

void vk_dump_copy(VkExec*, uint32_t op, const void* payload) {
    if (!enter()) return;
    FILE* f = D.passes_f;
    // The number of the last finished pass or dispatch, or -1 before the first.
    const int after = D.seq - 1;
    char a[96], b[96], ra[64], rb[64];
    switch (op) {
    case OP_COPY_B2B: {
        const p_copy_b2b* p = (const p_copy_b2b*)payload;
        fprintf(f, "copy after pass %d: buffer %#llx -> buffer %#llx, %llu bytes\n", after, (unsigned long long)p->src,
                (unsigned long long)p->dst, (unsigned long long)p->size);
        break;
    }
    case OP_COPY_B2T:
    case OP_COPY_T2B: {
        // Both ops share the buffer-texture record.
        const p_copy_b2t* p = (const p_copy_b2t*)payload;
        const bool to_tex = op == OP_COPY_B2T;
        texture_text(a, sizeof a, p->tex);
        region_text(ra, sizeof ra, p->r);
        fprintf(f, "copy after pass %d: %s buffer %#llx %s texture %s region %s flags %#x\n", after,
                to_tex ? "buffer->texture" : "texture->buffer", (unsigned long long)p->src, to_tex ? "->" : "<-", a,
                ra, (unsigned)p->flags);
        break;
    }
    case OP_COPY_T2T: {
        const p_copy_t2t* p = (const p_copy_t2t*)payload;
        texture_text(a, sizeof a, p->src);
        texture_text(b, sizeof b, p->dst);
        region_text(ra, sizeof ra, p->sr);
        region_text(rb, sizeof rb, p->dr);
        fprintf(f, "copy after pass %d: texture %s %s -> texture %s %s flags %#x\n", after, a, ra, b, rb,
                (unsigned)p->flags);
        break;
    }
    case OP_CLEAR_TEX: {
        const p_clear_tex* p = (const p_clear_tex*)payload;
        texture_text(a, sizeof a, p->tex);
        region_text(ra, sizeof ra, p->r);
        fprintf(f, "clear after pass %d: texture %s region %s mask %#x\n", after, a, ra, (unsigned)p->mask);
        break;
    }
    // Other operations leave no line; the lock is still released below.
    default: break;
    }
    leave();
}
