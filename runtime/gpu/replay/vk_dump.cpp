// Frame dumps of the replay, the capture side: the settings, arming by frame number or by F12, the
// dump folders, and the capture engine: GPU copies of pictures and buffer ranges into host
// buffers, decoded and written on the completion thread as PNG and raw files, with images.txt and
// the buffer watch's bufs.txt. passes.txt, which names what is copied, is vk_dump_desc.cpp's; the
// records the two share are in vk_dump_int.h.
//
// Locks: rec_lock guards what the recording side touches (the dump's window, counters and lists);
// img_lock guards images.txt, bufs.txt and the buffer watch's previous snapshot, which the
// completion thread writes. img_lock may be taken under rec_lock (a new dump's set-up), never the
// other way round. png_bytes and inflight are atomic.
#include "gpu/replay/vk_dump.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/png_writer.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "base/rt.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_dump_int.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"

using namespace vk_dump_int;

// The one dump state of the process, shared by the recording side, the completion thread and
// vk_dump_desc.cpp. Apart from the atomics, which lock a field needs depends on who touches it, so
// check its users before moving an access.
Dump vk_dump_int::vk_dump_state;
int vk_dump_int::armed;  // atomic: vk_dump_armed

namespace {

// The draw path calls the dump's draw hook only while its bit follows an armed dump.
void dump_set_armed(int v) { vk_draw_hooks_store(VK_HOOK_DUMP, &armed, v); }

}  // namespace

namespace {

// How a texel's bits are stored; decode_texel switches on it. The first five kinds share one path
// that reads whole-byte channels, bits / 8 bytes each, while each packed or depth kind has its own
// bit layout there and ignores bits.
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
// How decoded values are brought into 0..1 for the picture. It is coarser than the storage kind:
// finish_picture picks its conversion by it, and M_FLOAT also brings a second, tone-mapped file.
enum { M_UNORM, M_SNORM, M_INT, M_FLOAT, M_DEPTH };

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
// Pins the number of rows, so a format dropped or added by accident stops the build; change the
// number together with the table.
static_assert(sizeof fmts / sizeof fmts[0] == 51);

}  // namespace

// A linear search by the Vulkan format number. Null means the format is not decoded, which callers
// must check. The pointer goes into a constant table, so a Job can carry it to the completion
// thread without owning it.
const Fmt* vk_dump_int::fmt_of(VkFormat vf) {
    for (const Fmt& f : fmts)
        if (f.vk == (int)vf) return &f;
    return nullptr;
}

namespace {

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
    // The kinds left here, plain unorm, the two 10:10:10:2 layouts and 5:6:5, decode to 0..1
    // already and need no scaling.
    default: return M_UNORM;
    }
}

// No frame: in key mode both ends of the window hold it until F12 sets them, and vk_dump_present
// puts it back when a dump is done.
constexpr uint64_t NONE = ~0ull;
// PNG_CAP limits the estimated picture bytes of one dump to 2 GiB, since dump_reset clears that
// count. INFLIGHT_CAP limits the host memory of picture copies the completion thread has not
// finished to 3 GiB.
constexpr int64_t PNG_CAP = 1ll << 31, INFLIGHT_CAP = 3ll << 30;

// One picture copy in flight.
struct Job {
    VkBuffer buf;
    VmaAllocation alloc;
    // The texels, tightly packed: row after row, slice after slice. For a GPU copy this is the
    // mapping of alloc and ends with it; vk_dump_picture points it at the caller's memory and
    // leaves buf and alloc null.
    const uint8_t* map;
    // What the job added to inflight; job_done takes off the same number, so it must not change in
    // between.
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
    // Empty for a snapshot of the watched range. That choice decides in buf_done whether the bytes
    // go to a file of this name or through the comparison with the previous snapshot.
    char name[96];
};

}  // namespace

// Names and paths are cut at their buffer's size, never overflow it.
RT_PRINTF(3, 4) void vk_dump_int::bounded(char* buf, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
}

[[noreturn]] void vk_dump_int::out_of_memory() { rt_fatal("vk_dump: out of memory"); }

namespace {

// A setting's value, null when unset or empty.
const char* setting(const char* key) {
    const char* v = cfg_get(key);
    return v && *v ? v : nullptr;
}
bool flag(const char* key) {
    // Looks at the first character alone: unset, empty, "0" and "01" are off, any other text is
    // on.
    const char* v = setting(key);
    return v && v[0] != '0';
}
// Frame numbers a dump may name: far beyond any run, and the window's end stays far from 2^64.
constexpr int64_t FRAME_MAX = 1ll << 48;

// Clears what belongs to one dump before F12 opens the next; called with rec_lock held. inflight
// is left out on purpose: each job takes its own bytes off when it completes, and zeroing the
// count here could drive it negative.
void dump_reset() {
    vk_dump_state.copied = 0;
    vk_dump_state.copied_frame = 0;
    vk_dump_state.seq = 0;
    vk_dump_state.pass_draws = 0;
    vk_dump_state.ents_over = 0;
    __atomic_store_n(&vk_dump_state.png_bytes, 0, __ATOMIC_RELAXED);
    vk_dump_state.last_targets = 0;
    vk_dump_state.pass_skip = nullptr;
    vk_dump_state.nluts_done = 0;
    vk_dump_state.nluts = 0;
    vk_dump_state.ncs = 0;
    drop_groups();
    vk_dump_state.nvreads = vk_dump_state.vreads_over = 0;
    // The completion thread reads bd_prev under img_lock. Dropping the snapshot makes the new
    // dump's first one count as changed from end to end, so its folder starts with a full copy.
    plat_mutex_lock(&vk_dump_state.img_lock);
    free(vk_dump_state.bd_prev);
    vk_dump_state.bd_prev = nullptr;
    plat_mutex_unlock(&vk_dump_state.img_lock);
}

// A dump folder or file that cannot be created turns dumps off for the run, with its one line;
// the game goes on.
void disarm(const char* path, const char* why) {
    dump_set_armed(0);
    vk_dump_state.finished = 1;
    rt_log("vk_dump: cannot write to %s (%s): frame dumps are off for this run", path, why);
}

// A file of the dump that could not be written (a full disk): dumps are off for the rest of the run,
// said once, and no summary claims frames that are not there. Any thread.
void write_failed(const char* path, const char* why) {
    // Disarming is repeated harmlessly by each failing thread; the exchange below lets just the
    // first one log, however many copies fail at the same moment.
    dump_set_armed(0);
    if (!__atomic_exchange_n(&vk_dump_state.write_failed, 1, __ATOMIC_ACQ_REL))
        rt_log("vk_dump: cannot write to %s (%s): frame dumps are off for this run", path, why);
}
// The same for the failure this thread's last write of path met.
void write_failed(const char* path) {
    char why[160];
    plat_file_why(nullptr, why, sizeof why);
    write_failed(path, why);
}
bool writes_failed() { return __atomic_load_n(&vk_dump_state.write_failed, __ATOMIC_ACQUIRE) != 0; }

// A text file of the dump folder, made anew; null (dumps off, with the line) when it cannot be.
FILE* dump_file(const char* name) {
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/%s", vk_dump_state.dir, name);
    const char* found = nullptr;
    FILE* f = plat_file_create(path, PLAT_FILE_EMPTY, &found);
    if (!f) {
        char why[160];
        plat_file_why(found, why, sizeof why);
        disarm(path, why);
    }
    return f;
}

// Flushes a text file of the dump; 0 when its lines could not be written (dumps are then off,
// with the line).
int flushed(FILE* f, const char* name) {
    // Both tests are needed: a line printed earlier may have failed when the stdio buffer filled
    // up, after which fflush can succeed with nothing left to write while ferror still remembers.
    if (fflush(f) == 0 && !ferror(f)) return 1;
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/%s", vk_dump_state.dir, name);
    write_failed(path);
    return 0;
}

// Opens a new dump folder and its text files: 0 when they cannot be created (dumps are then off,
// with the line).
int open_dump() {
    // Counted before anything can fail, so each attempt has its own number. That number is what
    // keeps two F12 dumps apart when they share KEZ_DUMP_DIR or fall in the same second: with the
    // base "out" they become out-1 and out-2.
    vk_dump_state.n_dumps++;
    if (vk_dump_state.key_mode && vk_dump_state.has_base)
        bounded(vk_dump_state.dir, sizeof vk_dump_state.dir, "%s-%d", vk_dump_state.dir_base, vk_dump_state.n_dumps);
    else if (vk_dump_state.key_mode)
        bounded(vk_dump_state.dir, sizeof vk_dump_state.dir, "dump-f12-%llu-%d",
                (unsigned long long)(plat_unix_time_ns() / 1000000000ull), vk_dump_state.n_dumps);
    else
        bounded(vk_dump_state.dir, sizeof vk_dump_state.dir, "%s",
                vk_dump_state.has_base ? vk_dump_state.dir_base : "dump");
    if (!plat_file_mkdir_p(vk_dump_state.dir)) {
        char why[160];
        plat_file_why(nullptr, why, sizeof why);
        disarm(vk_dump_state.dir, why);
        return 0;
    }
    // Each file is tried only if the one before it opened, so a bad folder gives one log line,
    // from the first dump_file that fails. bufs.txt is made just when a range is watched.
    FILE* passes = dump_file("passes.txt");
    FILE* images = passes ? dump_file("images.txt") : nullptr;
    FILE* bufs = images && vk_dump_state.bd_size ? dump_file("bufs.txt") : nullptr;
    // dump_file has already turned dumps off; what did open is closed here, and the state's file
    // pointers are left as they were.
    if (!images || (vk_dump_state.bd_size && !bufs)) {
        if (passes) plat_file_finish(passes);
        if (images) plat_file_finish(images);
        return 0;
    }
    vk_dump_state.passes_f = passes;
    // images_f and bufs_f are read by the completion thread under this lock, passes_f is not, so
    // it is set outside.
    plat_mutex_lock(&vk_dump_state.img_lock);
    vk_dump_state.images_f = images;
    vk_dump_state.bufs_f = bufs;
    plat_mutex_unlock(&vk_dump_state.img_lock);
    return 1;
}

// ---- decoding ----

float half_to_float(uint32_t h) {
    // Sign, 5-bit exponent with bias 15, 10-bit mantissa. A normal value gets its hidden bit back
    // and is scaled as an integer: 0x3c00 has e = 15 and m = 0, so 1024 * 2^(15-25) = 1. With e =
    // 0 there is no hidden bit, and 0x0001 gives 2^-24.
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
    // With 6 mantissa bits, e = 15 and m = 32 give (32 + 64) * 2^(15-15-6) = 1.5. e = 0 covers
    // zero and the subnormals, and e = 31 infinity and NaN, as in half_to_float but without a
    // sign.
    if (e == 0) return std::ldexp((float)m, -14 - mbits);
    if (e == 31) return m ? NAN : INFINITY;
    return std::ldexp((float)(m | (1u << mbits)), (int)e - 15 - mbits);
}

uint64_t read_le(const uint8_t* p, int n) {
    // Goes from the last byte to the first, so neither alignment nor the host's byte order
    // matters: the bytes 34 12 give 0x1234. n may be at most 8, or the high bytes are shifted out;
    // distinct splits longer texels for that reason.
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

int64_t sign_extend(uint64_t v, int bits) {
    // Flipping the sign bit and subtracting it extends it: for 8 bits 0xff becomes 0x7f - 0x80 =
    // -1, and 0x7f becomes 0xff - 0x80 = 127. v must have no bits set above bits.
    const uint64_t m = 1ull << (bits - 1);
    return (int64_t)((v ^ m) - m);
}

void decode_texel(const Fmt* f, const uint8_t* p, float out[4]) {
    // Channels the format lacks read as 0 and alpha as 1, so an r8 texel gives (r, 0, 0, 1). These
    // fillers also show up in the min and max of images.txt.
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
            // Divides by the largest code, 255 for 8 bits, so that code gives exactly 1. The sRGB
            // formats come this way too: their stored codes are used as they are, without being
            // made linear.
            case K_UNORM: out[c] = (float)((double)v / (double)((1ull << f->bits) - 1)); break;
            case K_SNORM: {
                // The most negative code lies just below -1: 0x80 in 8 bits is -128 / 127, about
                // -1.008. It is clamped because Vulkan reads it as -1, the same as -127.
                const float x = (float)((double)sign_extend(v, f->bits) / (double)((1ull << (f->bits - 1)) - 1));
                out[c] = x < -1 ? -1 : x;
                break;
            }
            // A float holds integers exactly up to 2^24, so larger 32-bit values are rounded in
            // the picture and in min and max. distinct compares the raw bytes and is not affected.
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
        // The bytes were read in memory order, blue first, so red and blue change places and
        // everything after this sees RGBA.
        if (f->bgr) {
            const float t = out[0];
            out[0] = out[2];
            out[2] = t;
        }
        break;
    }
    case K_RGB10A2:
    case K_BGR10A2: {
        // The first channel sits in the lowest 10 bits and alpha in the top two, hence the
        // division by 3. The BGR variant has blue lowest and is swapped after decoding.
        const uint32_t v = (uint32_t)read_le(p, 4);
        out[0] = (float)(v & 1023) / 1023;
        out[1] = (float)((v >> 10) & 1023) / 1023;
        out[2] = (float)((v >> 20) & 1023) / 1023;
        out[3] = (float)(v >> 30) / 3;
        if (f->kind == K_BGR10A2) {
            const float t = out[0];
            out[0] = out[2];
            out[2] = t;
        }
        break;
    }
    case K_RG11B10: {
        const uint32_t v = (uint32_t)read_le(p, 4);
        // Red and green have 11 bits each, a 6-bit mantissa below a 5-bit exponent; blue has the
        // top 10 bits with just 5 bits of mantissa. There are no sign bits.
        out[0] = ufloat(v & 63, (v >> 6) & 31, 6);
        out[1] = ufloat((v >> 11) & 63, (v >> 17) & 31, 6);
        out[2] = ufloat((v >> 22) & 31, (v >> 27) & 31, 5);
        break;
    }
    case K_E5: {
        const uint32_t v = (uint32_t)read_le(p, 4);
        // The three 9-bit mantissas share the top 5 bits as their exponent and have no hidden bit.
        // 24 is the bias 15 plus the 9 mantissa bits: a mantissa of 256 with e = 16 gives 256 *
        // 2^-8 = 1.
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
    // Vulkan leaves the top byte undefined when 24-bit depth is copied to a buffer, so it is
    // masked off. distinct reads all four bytes and does not mask.
    case K_D24: out[0] = (float)(read_le(p, 4) & 0xffffff) / 16777215; break;
    case K_D32F: {
        const uint32_t u = (uint32_t)read_le(p, 4);
        memcpy(&out[0], &u, 4);
        break;
    }
    default: break;
    }
}

uint8_t to_byte(float v) {
    // Both tests are written negated so that NaN fails the first and becomes 0, since converting
    // it to an integer would be undefined. Values from 1 up, infinity included, give 255, and
    // between them the value is rounded: 0.5 gives 128.
    if (!(v > 0)) return 0;
    if (!(v < 1)) return 255;
    return (uint8_t)(v * 255 + 0.5f);
}

// Distinct texel values in the first rows rows of every slice.
uint64_t distinct(const Job* j, uint32_t rows) {
    // The table gets at least two slots per texel, so it is at most half full and each probe meets
    // its key or an empty slot. A 64 x 64 picture wants 8192 slots, which gives size 8192 and bits
    // 13.
    const uint64_t want = 2ull * rows * j->w * j->d;
    uint64_t size = 1024;
    int bits = 10;
    while (size < want) size <<= 1, bits++;
    uint64_t* set = (uint64_t*)calloc(size, sizeof(uint64_t));
    // Without memory the count is reported as 0; the picture and its line are still written.
    if (!set) return 0;
    const uint64_t mask = size - 1;
    const int bpt = j->f->bytes;
    uint64_t n = 0;
    for (uint32_t z = 0; z < j->d; z++)
        for (uint32_t y = 0; y < rows && y < j->h; y++)
            for (uint32_t x = 0; x < j->w; x++) {
                const uint8_t* p = j->map + (((uint64_t)z * j->h + y) * j->w + x) * bpt;
                // The first 8 bytes stand as they are. For 16-byte texels the rest is multiplied
                // by a large odd constant before the xor, so that equal halves do not cancel out,
                // as they would for a texel with all channels the same.
                const uint64_t a = read_le(p, bpt < 8 ? bpt : 8);
                const uint64_t b = bpt > 8 ? read_le(p + 8, bpt - 8) * 0x9e3779b97f4a7c15ull : 0;
                // 0 marks an empty slot, so keys are moved up by one; the all-ones value, which
                // would wrap round to 0, takes key 1.
                const uint64_t k = (a ^ b) == ~0ull ? 1 : (a ^ b) + 1;
                // The top bits of the product are the best mixed, and shifting by 64 - bits leaves
                // an index below size. A slot taken by another key moves the search on by one,
                // wrapping at the end of the table.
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

// 0 when the picture could not be written (dumps are then off, with the line).
int write_png(const char* name, const char* suffix, const uint8_t* rgba, int w, int h) {
    char path[PATH_CAP], why[160];
    bounded(path, sizeof path, "%s/%s%s.png", vk_dump_state.dir, name, suffix);
    if (rt_write_png(path, rgba, w, h, why, sizeof why)) return 1;
    write_failed(path, why);
    return 0;
}

// Decodes the job's texels (slices side by side), writes its picture(s) and its images.txt line.
void finish_picture(const Job* j) {
    // After a failed write the remaining jobs still come through here, and skip the decoding;
    // job_done goes on to free their buffers.
    if (writes_failed()) return;
    // Slices stand next to each other, so a 32 x 32 x 32 volume makes a picture of 1024 x 32.
    const uint64_t pw = (uint64_t)j->w * j->d, n = pw * j->h;
    // malloc(0) may return null, which would look like running out of memory, so a picture without
    // texels asks for one byte.
    float* px = (float*)malloc(n ? n * 4 * sizeof(float) : 1);
    uint8_t* rgba = (uint8_t*)malloc(n ? n * 4 : 1);
    if (!px || !rgba) rt_fatal("vk_dump: out of memory for %s", j->name);
    // Started at the infinities so that the first real value replaces both. A picture without
    // texels, or a channel that is NaN throughout, keeps them in its images.txt line.
    float mn[4] = {INFINITY, INFINITY, INFINITY, INFINITY}, mx[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    uint64_t nans = 0;
    for (uint32_t z = 0; z < j->d; z++)
        for (uint32_t y = 0; y < j->h; y++)
            for (uint32_t x = 0; x < j->w; x++) {
                // The source goes slice by slice, the picture row by row across all slices. With w
                // = 4, h = 2 and d = 2, the first texel of slice 1 is texel 8 of the source but
                // pixel 4 of the picture, right after row 0 of slice 0.
                float* o = &px[((uint64_t)y * pw + (uint64_t)z * j->w + x) * 4];
                decode_texel(j->f, j->map + (((uint64_t)z * j->h + y) * j->w + x) * j->f->bytes, o);
                for (int c = 0; c < 4; c++) {
                    if (std::isnan(o[c])) {
                        // Counted per channel, not per texel, and left out of min and max. The 0
                        // stored in its place keeps NaN out of the conversions below.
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
    if (mode == M_INT) {
        // Integers are divided by the largest magnitude in the colour channels; alpha is left out
        // so that it cannot darken them. scale starts at 1, so an all-zero picture does not divide
        // by zero and a 0/1 mask comes out black and white. With values 0 to 7, 7 gives 255 and 3
        // gives 109.
        const int nc = j->f->nc < 3 ? j->f->nc : 3;
        for (int c = 0; c < nc; c++) {
            const float a = std::fabs(mn[c]) > std::fabs(mx[c]) ? std::fabs(mn[c]) : std::fabs(mx[c]);
            if (a > scale) scale = a;
        }
        scale = 1 / scale;
    }
    // Depth is stretched over the range it really uses, as most of it tends to lie close together:
    // with 0.9 to 1.0 in the picture, 0.95 becomes middle grey. A flat depth picture has a span of
    // 0 and comes out black.
    const float span = mx[0] - mn[0];
    auto convert = [&](float v) {
        switch (mode) {
        case M_SNORM: return v * 0.5f + 0.5f;
        case M_INT: return v * scale;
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
        // Opaque whatever the texel's alpha is, so that colour under zero alpha stays visible; the
        // alpha itself can be read from the min and max in images.txt.
        rgba[i * 4 + 3] = 255;
    }
    // A picture without texels has its line alone (a PNG cannot be empty).
    bool ok = n == 0 || write_png(j->name, "", rgba, (int)pw, (int)j->h);
    // The first file clips at 1, so float formats get a second one that maps v to v / (v + 1): 1
    // gives 128 and 3 gives 191. rgba is used again, and its alpha bytes still hold 255.
    if (ok && n && mode == M_FLOAT) {
        auto tm = [](float v) { return v > 0 ? v / (v + 1) : 0.0f; };
        for (uint64_t i = 0; i < n; i++) {
            const float* v = &px[i * 4];
            rgba[i * 4] = to_byte(tm(v[0]));
            rgba[i * 4 + 1] = to_byte(tm(grey ? v[0] : v[1]));
            rgba[i * 4 + 2] = to_byte(tm(grey ? v[0] : v[2]));
        }
        ok = write_png(j->name, "_tm", rgba, (int)pw, (int)j->h);
    }
    free(px);
    free(rgba);
    if (!ok) return;
    const uint64_t all = distinct(j, j->h);
    // The top quarter of the rows, at least one, counted apart: 270 rows of 1080. Comparing it
    // with the whole shows a picture whose content is missing in one part.
    const uint64_t top = distinct(j, j->h / 4 > 1 ? j->h / 4 : 1);
    plat_mutex_lock(&vk_dump_state.img_lock);
    // Null once close_dump has taken the file, or when no dump was opened; the pictures are then
    // written without a line.
    if (vk_dump_state.images_f) {
        fprintf(vk_dump_state.images_f,
                "%s %ux%ux%u min %g %g %g %g max %g %g %g %g distinct %llu top-quarter %llu nan %llu\n", j->name, j->w,
                j->h, j->d, mn[0], mn[1], mn[2], mn[3], mx[0], mx[1], mx[2], mx[3], (unsigned long long)all,
                (unsigned long long)top, (unsigned long long)nans);
        ok = flushed(vk_dump_state.images_f, "images.txt");
    }
    plat_mutex_unlock(&vk_dump_state.img_lock);
}

void job_done(void* arg) {
    Job* j = (Job*)arg;
    VkCtx* c = vk_ctx();
    // Host memory need not be coherent, so the CPU's view has to be refreshed before the mapping
    // is read.
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    finish_picture(j);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    // Given back after the buffer is destroyed, so inflight covers memory that really is held. The
    // job itself belongs to this callback and ends here.
    __atomic_sub_fetch(&vk_dump_state.inflight, (int64_t)j->bytes, __ATOMIC_RELAXED);
    free(j);
}

// ---- the buffer watch ----

void buf_grid(FILE* f, const uint8_t* snap) {
    // Draws one map per dword of the element. Each distinct value gets a letter in order of first
    // appearance, a to z and then A to Z, and the legend below the map gives the values, so a
    // change between passes stands out as a shape.
    for (uint32_t c = 0; c < vk_dump_state.bd_stride / 4; c++) {
        fprintf(f, "  dword %u:\n", c);
        uint32_t vals[52];
        int nv = 0, more = 0;
        for (uint32_t r = 0; r < vk_dump_state.bd_h; r++) {
            char row[257];
            // At most 256 columns are drawn, which is what row holds beside its terminator. The
            // address below still steps by the full bd_w, so a wider grid is cut on the right and
            // not skewed.
            const uint32_t w = vk_dump_state.bd_w < 256 ? vk_dump_state.bd_w : 256;
            for (uint32_t m = 0; m < w; m++) {
                const uint64_t at =
                    vk_dump_state.bd_off + 4ull * c + vk_dump_state.bd_stride * ((uint64_t)r * vk_dump_state.bd_w + m);
                // The last row may run past the watched range, and snap holds no more than bd_size
                // bytes.
                if (at + 4 > vk_dump_state.bd_size) {
                    row[m] = ' ';
                    continue;
                }
                const uint32_t v = (uint32_t)read_le(snap + at, 4);
                int k = 0;
                while (k < nv && vals[k] != v) k++;
                if (k == nv) {
                    // All 52 letters are taken: a new value shows as '?' and is left out of the
                    // legend, while values that have a letter keep it.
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
    if (!vk_dump_state.bufs_f || !vk_dump_state.bd_size || writes_failed()) return;
    uint64_t lo = 0, hi = 0;
    // lo..hi is the smallest span holding all changed bytes, hi exclusive. If bytes 4 and 9 of 16
    // differ, it is 4..10, including unchanged bytes between them. Without a previous snapshot the
    // whole range counts.
    if (!vk_dump_state.bd_prev) {
        hi = vk_dump_state.bd_size;
    } else {
        while (lo < vk_dump_state.bd_size && snap[lo] == vk_dump_state.bd_prev[lo]) lo++;
        if (lo < vk_dump_state.bd_size) {
            hi = vk_dump_state.bd_size;
            while (hi > lo && snap[hi - 1] == vk_dump_state.bd_prev[hi - 1]) hi--;
        } else {
            lo = 0;
        }
    }
    // Nothing changed, so nothing is written: a pass with no buf_NNNN.bin left the range as the
    // last file before it shows.
    if (hi <= lo) return;
    char path[PATH_CAP];
    bounded(path, sizeof path, "%s/buf_%04d.bin", vk_dump_state.dir, pass);
    if (!write_raw(path, snap, vk_dump_state.bd_size)) return;
    fprintf(vk_dump_state.bufs_f, "after pass %04d: bytes %#llx..%#llx changed\n", pass, (unsigned long long)lo,
            (unsigned long long)hi);
    if (vk_dump_state.bd_stride >= 4) buf_grid(vk_dump_state.bufs_f, snap);
    if (!flushed(vk_dump_state.bufs_f, "bufs.txt")) return;
    // Replaced after both files are written, so that the next comparison is against what the
    // folder holds. If malloc fails, bd_prev stays null and the next snapshot counts as wholly
    // changed.
    if (!vk_dump_state.bd_prev) vk_dump_state.bd_prev = (uint8_t*)malloc(vk_dump_state.bd_size);
    if (vk_dump_state.bd_prev) memcpy(vk_dump_state.bd_prev, snap, vk_dump_state.bd_size);
}

void buf_done(void* arg) {
    BufJob* j = (BufJob*)arg;
    VkCtx* c = vk_ctx();
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    plat_mutex_lock(&vk_dump_state.img_lock);
    if (j->name[0]) {
        char path[PATH_CAP];
        bounded(path, sizeof path, "%s/%s.bin", vk_dump_state.dir, j->name);
        if (!writes_failed()) write_raw(path, j->map, j->size);
    } else if (j->size == vk_dump_state.bd_size) {
        // The size was checked first because watch_locked reads bd_size bytes from the snapshot,
        // whatever the job's own size is.
        watch_locked(j->pass, j->map);
    }
    plat_mutex_unlock(&vk_dump_state.img_lock);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    free(j);
}

// A host buffer the GPU copies into, persistently mapped: 0 on failure.
int host_buffer(uint64_t bytes, VkBuffer* buf, VmaAllocation* alloc, const uint8_t** map) {
    VkCtx* c = vk_ctx();
    if (!c) return 0;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan does not allow a buffer of size 0.
    bi.size = bytes ? bytes : 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Random host access asks VMA for memory the CPU reads well: the decoder goes through it a
    // byte at a time, which is very slow in uncached memory.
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

// Makes every earlier write in the command buffer's order visible to the copy that follows,
// whatever stage made it; the caller need not know who last wrote the image or range.
void barrier_to_copy(VkCommandBuffer cb) {
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

uint64_t png_estimate(const Fmt* f, uint32_t w, uint32_t h, uint32_t d) {
    // The size without compression: 4 bytes a pixel, PNG's filter byte for each row and 128 for
    // the rest of the file. 1920 x 1080 gives 1080 * 7681 + 128 = 8295608 bytes, and twice that
    // for a float format with its _tm picture.
    const uint64_t e = (uint64_t)h * (4ull * w * d + 1) + 128;
    return mode_of(f) == M_FLOAT ? 2 * e : e;
}

}  // namespace

int vk_dump_int::write_raw(const char* path, const void* bytes, uint64_t n) {
    const char* found = nullptr;
    if (plat_file_write_over_file_unsynced(path, bytes, (size_t)n, &found) == PLAT_FS_OK) return 1;
    char why[160];
    plat_file_why(found, why, sizeof why);
    write_failed(path, why);
    return 0;
}

// Queues a sampled texture's layers for pictures at the end of the pass (rec_lock held).
void vk_dump_int::queue_lut_locked(const VkTexImage* t, int id) {
    if (!in_dump()) return;
    // An image is queued once per dump, known by its handle; dump_reset empties the list. When the
    // list is full, further images are passed over.
    int i = 0;
    while (i < vk_dump_state.nluts_done && vk_dump_state.luts_done[i] != t->image) i++;
    if (i < vk_dump_state.nluts_done || vk_dump_state.nluts_done == MAX_LUTS) return;
    vk_dump_state.luts_done[vk_dump_state.nluts_done++] = t->image;
    // A volume is one entry whose depth becomes slices side by side. Any other image gives one
    // entry per layer, with a layer count of 0 taken as 1, until the queue is full.
    const bool is3d = t->type == VK_IMAGE_TYPE_3D;
    const uint32_t layers = is3d ? 1 : t->layers ? t->layers : 1;
    for (uint32_t l = 0; l < layers && vk_dump_state.nluts < MAX_LUTS; l++)
        vk_dump_state.luts[vk_dump_state.nluts++] =
            Lut{t->image, t->format, t->width, t->height, is3d ? t->depth : 1, l, id, !is3d};
}

// ---- settings, folders and the dump's window ----

int vk_dump_int::buf_watch_parse(const char* text, BufWatch* out, char* why, size_t cap) {
    *out = BufWatch{};
    if (cap) why[0] = 0;
    // Fields that are not given stay 0, which is what makes them optional: a zero stride, width or
    // height means no grid.
    uint64_t v[6] = {};
    int n = 0;
    const char* p = text;
    for (;;) {
        // C notation: decimal, 0x hex or 0 octal; no sign, no spaces, nothing after.
        if (n == 6 || !isdigit((unsigned char)*p)) break;
        char* end = nullptr;
        errno = 0;
        v[n] = strtoull(p, &end, 0);
        // A number too large for 64 bits stops the loop with p still on its digits, so the test
        // after the loop refuses the text.
        if (errno == ERANGE) break;
        n++;
        p = end;
        if (*p != ':') break;
        p++;
    }
    // p[-1] catches a trailing colon, as in "0x1000:16:", and is read only when n is at least 2,
    // so p is past the start. A seventh field ends the loop at n == 6 with *p still set.
    if (*p || n < 2 || p[-1] == ':') {
        snprintf(why, cap, "not ADDRESS:SIZE[:OFFSET[:STRIDE[:WIDTH[:HEIGHT]]]] in C numbers; no buffer is watched");
        return 0;
    }
    // The stride is rounded down to whole dwords, 14 to 12, because buf_grid reads dwords; below 4
    // it becomes 0 and there is no grid.
    const uint64_t addr = v[0], size = v[1], off = v[2], stride = v[3] & ~3ull;
    if (!size || size > BUF_WATCH_CAP || addr + size < addr) {
        snprintf(why, cap, "the size must be 1 to %llu bytes within the address space; no buffer is watched",
                 (unsigned long long)BUF_WATCH_CAP);
        return 0;
    }
    if (off >= size) {
        snprintf(why, cap, "the offset %llu is not inside the %llu bytes watched; no buffer is watched",
                 (unsigned long long)off, (unsigned long long)size);
        return 0;
    }
    *out = BufWatch{addr, size, off, 0, 0, 0};
    if (!stride || !v[4] || !v[5]) return 1;
    // The grid: rows of width elements of stride bytes from the offset, each row starting inside
    // the range (what runs past its end shows as spaces).
    const uint64_t room = size - off;
    // Asks that the last row start inside the range, dividing so that rows times row size cannot
    // overflow. With 100 bytes of room, stride 4 and width 8, a row has 32 bytes and 99 / 32 = 3,
    // so up to 4 rows pass, the last starting at byte 96. room is at least 1 after the offset
    // check.
    if (stride > BUF_STRIDE_CAP || v[4] > UINT32_MAX || v[5] > UINT32_MAX ||
        v[5] - 1 > (room - 1) / (v[4] * stride)) {
        snprintf(why, cap, "a grid of %llu x %llu elements of %llu bytes has rows past the %llu bytes after the offset "
                 "(strides up to %llu); the buffer is watched without a grid",
                 (unsigned long long)v[4], (unsigned long long)v[5], (unsigned long long)stride,
                 (unsigned long long)room, (unsigned long long)BUF_STRIDE_CAP);
        // Still a success, but with why filled in: callers must look at the text as well as the
        // result, as vk_dump_init does.
        return 1;
    }
    out->stride = stride;
    out->w = (uint32_t)v[4];
    out->h = (uint32_t)v[5];
    return 1;
}

int vk_dump_armed() { return __atomic_load_n(&armed, __ATOMIC_ACQUIRE); }

// Points into the shared state, so the text changes when the next F12 dump opens its folder; copy
// it to keep it.
const char* vk_dump_dir() { return vk_dump_state.dir; }

void vk_dump_init() {
    if (vk_dump_state.init_done) return;
    vk_dump_state.init_done = 1;
    vk_dump_state.finished = 0;
    const char* v = setting("KEZ_DUMP");
    if (!v) return;
    if (!strcmp(v, "key")) {
        vk_dump_state.key_mode = 1;
        vk_dump_state.dump_frame = vk_dump_state.dump_last = NONE;
    } else {
        // A frame number, 0 for none; anything else is refused with its line.
        const int64_t n = cfg_num("KEZ_DUMP", 0, 0, FRAME_MAX);
        if (n == 0) return;
        vk_dump_state.dump_frame = (uint64_t)n;
    }
    // 0 counts as 1, as it always did.
    const int64_t seq = cfg_num("KEZ_DUMP_SEQ", 1, 0, 60);
    vk_dump_state.seq_frames = seq < 2 ? 1 : (int)seq;
    // The last frame belongs to the window: frame 100 with a sequence of 3 dumps 100, 101 and 102.
    if (!vk_dump_state.key_mode)
        vk_dump_state.dump_last = vk_dump_state.dump_frame + (uint64_t)vk_dump_state.seq_frames - 1;
    vk_dump_state.min_w = (uint32_t)cfg_num("KEZ_DUMP_MINW", 0, 0, 0xffffffffll);
    if (!vk_dump_state.key_mode) vk_dump_state.log_from = (uint64_t)cfg_num("KEZ_DUMP_LOG", 0, 0, FRAME_MAX);
    vk_dump_state.skip_runs = flag("KEZ_DUMP_SKIP_RUNS");
    const int64_t ubo = cfg_num("KEZ_DUMP_UBO", 0, 0, 4096);
    vk_dump_state.dump_ubo = ubo == 1 ? 16 : (int)ubo;
    vk_dump_state.dump_ssbo = flag("KEZ_DUMP_SSBO");
    // A list of sizes, at most 16, with the height optional: "512x256,1024" gives {512, 256} and
    // {1024, 0}. Each round either steps over a comma or ends the loop, so it cannot stall.
    if (const char* t = setting("KEZ_DUMP_TEX")) {
        const char* p = t;
        while (*p && vk_dump_state.nwant_tex < 16) {
            char* end = nullptr;
            const unsigned long a = strtoul(p, &end, 10);
            p = end;
            unsigned long b = 0;
            if (*p == 'x') {
                b = strtoul(p + 1, &end, 10);
                p = end;
            }
            vk_dump_state.want_tex[vk_dump_state.nwant_tex][0] = (uint32_t)a;
            vk_dump_state.want_tex[vk_dump_state.nwant_tex][1] = (uint32_t)b;
            vk_dump_state.nwant_tex++;
            if (*p == ',')
                p++;
            else if (*p)  // neither a separator nor the end: nothing more to read
                break;
        }
    }
    if (const char* b = setting("KEZ_DUMP_DIR")) {
        // Cut short it would name another folder; an F12 dump adds "-<n>".
        const size_t most = DIR_CAP - 1 - (vk_dump_state.key_mode ? 12 : 0);
        if (strlen(b) > most) {
            rt_log("vk_dump: KEZ_DUMP_DIR has %zu bytes, more than the %zu a dump folder may have: frame dumps are "
                   "off for this run",
                   strlen(b), most);
            vk_dump_state.finished = 1;
            return;
        }
        bounded(vk_dump_state.dir_base, sizeof vk_dump_state.dir_base, "%s", b);
        vk_dump_state.has_base = 1;
    }
    if (const char* b = setting("KEZ_DUMP_BUF")) {
        BufWatch w;
        char why[200] = "";
        buf_watch_parse(b, &w, why, sizeof why);
        // Tests the text, not the result, so a refused grid is reported although its range is
        // still watched. When the whole setting is refused w is all zero, and a bd_size of 0 turns
        // the watch off.
        if (why[0]) rt_log("vk_dump: KEZ_DUMP_BUF=%s: %s", b, why);
        vk_dump_state.bd_addr = w.addr, vk_dump_state.bd_size = w.size, vk_dump_state.bd_off = w.off,
        vk_dump_state.bd_stride = w.stride;
        vk_dump_state.bd_w = w.w, vk_dump_state.bd_h = w.h;
    }
    if (vk_dump_state.key_mode) {
        dump_set_armed(1);
        rt_log("vk_dump: each F12 in the game window dumps the next %d frame(s) to a new dump-f12-* folder",
               vk_dump_state.seq_frames);
        return;
    }
    // The folder is made at start-up, not at the dump's frame, so one that cannot be written is
    // reported at once. Arming comes after it, when the files are there.
    if (!open_dump()) return;
    dump_set_armed(1);
    rt_log("vk_dump: frames %llu..%llu go to %s", (unsigned long long)vk_dump_state.dump_frame,
           (unsigned long long)vk_dump_state.dump_last, vk_dump_state.dir);
}

void vk_dump_request() {
    if (!vk_dump_state.key_mode || !vk_dump_armed()) return;
    plat_mutex_lock(&vk_dump_state.rec_lock);
    // A dump is waiting or running; further presses are dropped until vk_dump_present sets the
    // window back to NONE.
    if (vk_dump_state.dump_frame != NONE) {
        plat_mutex_unlock(&vk_dump_state.rec_lock);
        return;
    }
    // Has to come before the new files open, so that the previous dump's counters and snapshot do
    // not leak into the new folder. If opening fails, dumps are off and the window stays NONE.
    dump_reset();
    if (!open_dump()) {
        plat_mutex_unlock(&vk_dump_state.rec_lock);
        return;
    }
    vk_dump_state.finished = 0;
    const uint64_t f = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    // Skips frame f + 1, which may already be under way when the key arrives. With 500 frames
    // counted and a sequence of 3, the window is 502 to 504.
    vk_dump_state.dump_frame = f + 2;
    vk_dump_state.dump_last = f + (uint64_t)vk_dump_state.seq_frames + 1;
    rt_log("vk_dump: F12: frames %llu..%llu go to %s", (unsigned long long)vk_dump_state.dump_frame,
           (unsigned long long)vk_dump_state.dump_last, vk_dump_state.dir);
    plat_mutex_unlock(&vk_dump_state.rec_lock);
}

namespace {

// Waits for the dump's copies and closes its text files; the number of passes and dispatches
// described, -1 when a file could not be written whole (dumps are then off, said once).
int close_dump() {
    plat_mutex_lock(&vk_dump_state.rec_lock);
    // Set before the wait, and seq is read under the same lock, so the number reported is that of
    // the moment the dump was closed.
    vk_dump_state.finished = 1;
    const int described = vk_dump_state.seq;
    plat_mutex_unlock(&vk_dump_state.rec_lock);
    // Every copy's completion has run once the GPU finished what was issued (no device: none was).
    if (vk_ctx()) vk_sync_finish();
    struct Closing {
        FILE* f;
        const char* name;
    };
    // The pointers are taken out under their own locks, one after the other and not nested, since
    // rec_lock may not be taken under img_lock. The files are closed with no lock held, and a
    // later completion finds null and leaves them alone.
    plat_mutex_lock(&vk_dump_state.img_lock);
    Closing files[3] = {
        {vk_dump_state.images_f, "images.txt"}, {vk_dump_state.bufs_f, "bufs.txt"}, {nullptr, "passes.txt"}};
    vk_dump_state.images_f = vk_dump_state.bufs_f = nullptr;
    plat_mutex_unlock(&vk_dump_state.img_lock);
    plat_mutex_lock(&vk_dump_state.rec_lock);
    files[2].f = vk_dump_state.passes_f;
    vk_dump_state.passes_f = nullptr;
    plat_mutex_unlock(&vk_dump_state.rec_lock);
    for (const Closing& c : files) {
        if (!c.f || plat_file_finish(c.f)) continue;
        char path[PATH_CAP];
        bounded(path, sizeof path, "%s/%s", vk_dump_state.dir, c.name);
        write_failed(path);
    }
    return writes_failed() ? -1 : described;
}

}  // namespace

void vk_dump_present(uint64_t frame) {
    // Acts at the window's last frame alone. close_dump then waits for the GPU, so this present
    // takes as long as the remaining copies need.
    if (!vk_dump_armed() || frame != vk_dump_state.dump_last) return;
    const int described = close_dump();
    if (described < 0) return;
    rt_log("vk_dump: frames %llu..%llu: %d passes and dispatches, about %llu MB of PNGs in %s",
           (unsigned long long)vk_dump_state.dump_frame, (unsigned long long)frame, described,
           (unsigned long long)(__atomic_load_n(&vk_dump_state.png_bytes, __ATOMIC_RELAXED) >> 20), vk_dump_state.dir);
    if (vk_dump_state.key_mode) {
        plat_mutex_lock(&vk_dump_state.rec_lock);
        // Ready for the next F12. A dump by frame number keeps its window, and finished tells
        // vk_dump_exit that it is closed.
        vk_dump_state.dump_frame = vk_dump_state.dump_last = NONE;
        plat_mutex_unlock(&vk_dump_state.rec_lock);
    }
}

void vk_dump_exit() {
    if (!vk_dump_armed()) return;
    plat_mutex_lock(&vk_dump_state.rec_lock);
    // False when the dump was closed at its last frame or key mode is waiting for F12: there is
    // nothing to close then. The window is copied out because close_dump takes rec_lock itself.
    const bool open = !vk_dump_state.finished && vk_dump_state.dump_frame != NONE;
    const uint64_t first = vk_dump_state.dump_frame, last = vk_dump_state.dump_last;
    plat_mutex_unlock(&vk_dump_state.rec_lock);
    if (!open) return;
    const uint64_t presented = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    if (presented < first) {
        // Its text files stay, empty: they show that the dump was armed.
        rt_log("vk_dump: the game ended after frame %llu, before the dump's frame %llu: nothing was dumped to %s",
               (unsigned long long)presented, (unsigned long long)first, vk_dump_state.dir);
        close_dump();
        return;
    }
    if (close_dump() < 0) return;
    rt_log("vk_dump: the game ended after frame %llu, before the dump's last frame %llu: frames %llu..%llu are in %s",
           (unsigned long long)presented, (unsigned long long)last, (unsigned long long)first,
           (unsigned long long)presented, vk_dump_state.dir);
}
RT_EXIT_HOOK(50, "dump", vk_dump_exit);

// ---- the capture engine ----

uint64_t vk_dump_png_estimate(VkFormat vf, uint32_t w, uint32_t h, uint32_t d) {
    const Fmt* f = fmt_of(vf);
    return f ? png_estimate(f, w, h, d) : 0;
}

int64_t vk_dump_png_bytes() { return __atomic_load_n(&vk_dump_state.png_bytes, __ATOMIC_RELAXED); }

const char* vk_dump_copy_region(VkExec* ex, VkImage image, VkFormat vf, VkImageAspectFlags aspect, uint32_t level,
                                uint32_t layer, uint32_t z, VkExtent3D ext, uint32_t w, uint32_t h, uint32_t d,
                                const char* name) {
    // Returns null when the copy is recorded, otherwise a constant text saying why not, with
    // nothing recorded or counted. The image must be in the GENERAL layout and the command buffer
    // outside a render pass, as Vulkan asks of copies; w * h * d must match the texels ext covers,
    // because the buffer is sized from them.
    const Fmt* f = fmt_of(vf);
    if (!f) return "format not decoded";
    const uint64_t texels = (uint64_t)w * h * d;
    // Outside the dump's frames pictures are limited to 65536 texels, such as 256 x 256.
    if (!in_dump() && texels > 65536) return "logged frame, large image";
    if (w < vk_dump_state.min_w) return "narrower than KEZ_DUMP_MINW";
    // A copy to a buffer takes a single aspect. For depth with stencil it is the depth, which is
    // why the table gives d16s8 and d24s8 the texel size of their depth alone.
    VkImageAspectFlags copy_aspect;
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        copy_aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        copy_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    else
        return "stencil only";
    const int64_t est = (int64_t)png_estimate(f, w, h, d);
    if (__atomic_load_n(&vk_dump_state.png_bytes, __ATOMIC_RELAXED) + est > PNG_CAP) return "PNG cap reached";
    const uint64_t bytes = texels * f->bytes;
    if (__atomic_load_n(&vk_dump_state.inflight, __ATOMIC_RELAXED) + (int64_t)bytes > INFLIGHT_CAP)
        return "too many copies in flight";
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t* map;
    // ex is tested before host_buffer runs, so a call without a command buffer leaves no
    // allocation behind.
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
    // Row length and image height stay 0, which in Vulkan means tightly packed; the texel
    // addresses in finish_picture and distinct rely on it.
    VkBufferImageCopy r = {};
    r.imageSubresource.aspectMask = copy_aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layer;
    r.imageSubresource.layerCount = 1;
    r.imageOffset = {0, 0, (int32_t)z};
    r.imageExtent = ext;
    rc_vkCmdCopyImageToBuffer(ex->cb, image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    // Makes the copied bytes available to the CPU once the fence is reached; the invalidate in
    // job_done is the other half.
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded += 3;
    // Both counts go up before the completion is registered, since job_done may run soon after and
    // subtract. From vk_completion_add on the job belongs to the completion thread and must not be
    // touched here.
    __atomic_add_fetch(&vk_dump_state.png_bytes, est, __ATOMIC_RELAXED);
    __atomic_add_fetch(&vk_dump_state.inflight, (int64_t)bytes, __ATOMIC_RELAXED);
    vk_completion_add(ex->fence, job_done, j);
    return nullptr;
}

const char* vk_dump_snap_range(VkExec* ex, uint64_t addr, uint64_t size, int pass, const char* name) {
    VkMemSpan sp;
    // The first byte is resolved alone so that the two reasons can be told apart: an address with
    // no memory behind it, and a range that starts in a mapping but does not fit in it.
    if (!vk_mem_resolve(addr, 1, &sp)) return "not mapped";
    if (!vk_mem_resolve(addr, size, &sp)) return "range crosses a mapping";
    if (vk_mirror_on && sp.pool) vk_mem_pick(&sp);
    BufJob* j = (BufJob*)calloc(1, sizeof(BufJob));
    if (!j) out_of_memory();
    // A null name leaves it empty, which makes this a snapshot of the buffer watch for pass.
    // Snapshots are not counted in png_bytes or inflight, so the caps do not hold them back.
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
    // enter is paired with leave only when it succeeds; between the two, queue_lut_locked has the
    // lock it needs.
    if (!t || !enter()) return;
    queue_lut_locked(t, id);
    leave();
}

int vk_dump_picture(const void* texels, VkFormat vf, uint32_t w, uint32_t h, uint32_t d, const char* name) {
    const Fmt* f = fmt_of(vf);
    if (!f) return 0;
    // Runs finish_picture at once on the calling thread, with a job on the stack: texels stay the
    // caller's and must hold w * h * d tightly packed texels. The result 1 means the format is
    // decoded, not that the file was written; a failed write shows in the log.
    Job j = {};
    j.map = (const uint8_t*)texels;
    j.f = f;
    j.w = w, j.h = h, j.d = d;
    bounded(j.name, sizeof j.name, "%s", name);
    finish_picture(&j);
    return 1;
}

void vk_dump_watch(int pass, const void* bytes) {
    // For bytes already in host memory, which must cover the whole watched range. The caller must
    // not hold img_lock.
    plat_mutex_lock(&vk_dump_state.img_lock);
    watch_locked(pass, (const uint8_t*)bytes);
    plat_mutex_unlock(&vk_dump_state.img_lock);
}
