// The glyph-atlas patcher. The game fills an R8 8192 x 2048 glyph atlas on the CPU and derives
// GPU-only atlases of the same size from it; the button-prompt code hands over each glyph's old
// pixels and its replacement. The replacement goes into the CPU atlas's guest memory at once
// (write tracking sees it and the next upload check uploads it) and is queued for every GPU atlas,
// written into those images at the next submission.
//
// State: the registered atlases and the patch queue, all under the atlas lock (r8_atlas_lock).
// Registration and unregistration run under the texture lock and take the atlas lock inside it;
// the patch call (the font code's thread) takes only the atlas lock; the per-submission
// application holds the texture lock and takes the queue out under the atlas lock, so patches
// queued while it writes images wait for the next submission instead of being lost.
#include "gpu/tex/tex_atlas.h"

#include <cstring>

#include "platform/platform.h"
#include "services/ov_font_engine.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_texture.h"

namespace {

constexpr int MAX_CPU = 8;
constexpr int MAX_GPU = 4;
constexpr int MAX_PATCHES = 64;
constexpr int PATCH_SIDE = 128;

struct R8Atlas {
    Tex* tex;
    uint8_t* mem;
    uint32_t w, h, stride;
    int linear;
};

struct R8RectPatch {
    Tex* tex;
    uint32_t x, y, w, h;
    uint8_t px[PATCH_SIDE * PATCH_SIDE];  // rows of w bytes
};

struct Atlases {
    PlatMutex lock;
    R8Atlas cpu[MAX_CPU];
    int n_cpu;
    Tex* gpu[MAX_GPU];
    int n_gpu;
    R8RectPatch patches[MAX_PATCHES];
    int n_patches;
    // The queue taken out by the application (texture lock held; never touched by the patch call).
    R8RectPatch applying[MAX_PATCHES];
};
Atlases g_atlases;

// The glyph being patched.
struct Glyph {
    const uint8_t* old_px;
    const uint8_t* new_px;
    const uint8_t* gpu_px;
    uint32_t w, h;
    bool large;  // beyond the patch size: CPU atlas only
};

// Atlas lock held.
void queue_patch(const R8Atlas& a, const Glyph& g, uint32_t x, uint32_t y) {
    if (g.large) return;
    for (int i = 0; i < g_atlases.n_gpu; i++) {
        Tex* t = g_atlases.gpu[i];
        if (t->released || __atomic_load_n(&t->pub.gone, __ATOMIC_ACQUIRE) || t->key.d.width != a.w ||
            t->key.d.height != a.h)
            continue;
        if (g_atlases.n_patches >= MAX_PATCHES) return;
        R8RectPatch& p = g_atlases.patches[g_atlases.n_patches++];
        p.tex = t;
        p.x = x;
        p.y = y;
        p.w = g.w;
        p.h = g.h;
        memcpy(p.px, g.gpu_px, (size_t)g.w * g.h);
    }
}

bool rows_match(const R8Atlas& a, uint64_t off, const Glyph& g) {
    for (uint32_t r = 0; r < g.h; r++)
        if (memcmp(a.mem + off + (uint64_t)r * a.stride, g.old_px + (uint64_t)r * g.w, g.w)) return false;
    return true;
}

void write_rows(const R8Atlas& a, uint64_t off, const Glyph& g) {
    for (uint32_t r = 0; r < g.h; r++) memcpy(a.mem + off + (uint64_t)r * a.stride, g.new_px + (uint64_t)r * g.w, g.w);
}

// Replaces every occurrence in one atlas; the first one's offset into *first (when all ones).
int replace_all(int ai, const Glyph& g, uint32_t pos, uint64_t* first) {
    const R8Atlas& a = g_atlases.cpu[ai];
    if (a.w < g.w || a.h < g.h) return 0;
    const uint32_t mid = g.h / 2;
    const uint8_t* mrow = g.old_px + (uint64_t)mid * g.w;
    const uint8_t v = mrow[pos];
    const uint32_t last_x = a.w - g.w;
    int n = 0;
    for (uint32_t y = 0; y + g.h <= a.h; y++) {
        const uint8_t* line = a.mem + (uint64_t)(y + mid) * a.stride;
        // The one-byte test: candidates x have mrow[pos] at x + pos.
        uint32_t x = 0;
        while (x <= last_x) {
            const uint8_t* hit = (const uint8_t*)memchr(line + x + pos, v, last_x - x + 1);
            if (!hit) break;
            x = (uint32_t)(hit - line) - pos;
            const uint64_t off = (uint64_t)y * a.stride + x;
            if (!memcmp(line + x, mrow, g.w) && rows_match(a, off, g)) {
                if (first && *first == ~0ull) *first = (uint64_t)ai << 48 | off;
                write_rows(a, off, g);
                queue_patch(a, g, x, y);
                n++;
                x += g.w;
            } else {
                x++;
            }
        }
    }
    return n;
}

// The cached place, checked whole before it is used.
bool try_cached(const Glyph& g, uint64_t* cached) {
    const uint64_t c = *cached;
    const uint64_t ai = c >> 48, off = c & 0xFFFFFFFFFFFFull;
    if (ai >= (uint64_t)g_atlases.n_cpu) return false;
    const R8Atlas& a = g_atlases.cpu[ai];
    if (g.w > a.w || (uint64_t)a.h * a.stride < off + (uint64_t)(g.h - 1) * a.stride + g.w) return false;
    if (!rows_match(a, off, g)) return false;
    write_rows(a, off, g);
    queue_patch(a, g, (uint32_t)(off % a.stride), (uint32_t)(off / a.stride));
    return true;
}

// Removes the elements is picks, moving the last into each freed place.
template <class T, class F>
void drop_if(T* v, int* n, F is) {
    for (int i = 0; i < *n;)
        if (is(v[i]))
            v[i] = v[--*n];
        else
            i++;
}

}  // namespace

int vk_patch_r8_atlas(const uint8_t* old_px, const uint8_t* new_px, const uint8_t* new_sdf, int w, int h,
                      uint64_t* cached) {
    if (w < 1 || h < 1 || !old_px || !new_px) return 0;
    const Glyph g{old_px, new_px, new_sdf ? new_sdf : new_px, (uint32_t)w, (uint32_t)h,
                  w > PATCH_SIDE || h > PATCH_SIDE};
    plat_mutex_lock(&g_atlases.lock);
    if (cached && *cached != ~0ull) {
        if (try_cached(g, cached)) {
            plat_mutex_unlock(&g_atlases.lock);
            return 1;
        }
        *cached = ~0ull;
    }
    const uint8_t* mrow = old_px + (uint64_t)(h / 2) * (uint32_t)w;
    const uint8_t* nz = mrow;
    while (nz < mrow + w && !*nz) nz++;
    const uint32_t pos = nz < mrow + w ? (uint32_t)(nz - mrow) : 0;
    int n = 0;
    for (int i = 0; i < g_atlases.n_cpu; i++) n += replace_all(i, g, pos, cached);
    plat_mutex_unlock(&g_atlases.lock);
    return n > 0;
}

// The button prompts' redraws land here.
FONT_ATLAS_PATCH({vk_patch_r8_atlas});

void register_r8_atlas(Tex* tex, uint8_t* mem, uint32_t w, uint32_t h, uint32_t stride, int linear) {
    if (stride < 8192 || !mem) return;
    plat_mutex_lock(&g_atlases.lock);
    int i = 0;
    while (i < g_atlases.n_cpu && g_atlases.cpu[i].mem != mem) i++;
    if (i == g_atlases.n_cpu) {
        if (g_atlases.n_cpu < MAX_CPU)
            g_atlases.n_cpu++;
        else
            i = MAX_CPU - 1;
    }
    g_atlases.cpu[i] = R8Atlas{tex, mem, w, h, stride, linear};
    plat_mutex_unlock(&g_atlases.lock);
}

void register_r8_gpu_atlas(Tex* tex) {
    plat_mutex_lock(&g_atlases.lock);
    int i = 0;
    while (i < g_atlases.n_gpu && g_atlases.gpu[i] != tex) i++;
    if (i == g_atlases.n_gpu && g_atlases.n_gpu < MAX_GPU) g_atlases.gpu[g_atlases.n_gpu++] = tex;
    plat_mutex_unlock(&g_atlases.lock);
}

void unregister_r8_tex(Tex* e) {
    plat_mutex_lock(&g_atlases.lock);
    drop_if(g_atlases.cpu, &g_atlases.n_cpu, [e](const R8Atlas& a) { return a.tex == e; });
    drop_if(g_atlases.gpu, &g_atlases.n_gpu, [e](Tex* t) { return t == e; });
    drop_if(g_atlases.patches, &g_atlases.n_patches, [e](const R8RectPatch& p) { return p.tex == e; });
    plat_mutex_unlock(&g_atlases.lock);
}

void tex_atlas_apply_patches() {
    plat_mutex_lock(&g_atlases.lock);
    const int n = g_atlases.n_patches;
    memcpy((void*)g_atlases.applying, g_atlases.patches, sizeof(R8RectPatch) * (size_t)n);
    g_atlases.n_patches = 0;
    plat_mutex_unlock(&g_atlases.lock);
    // The texture lock is held: no entry is released or destroyed meanwhile.
    for (int i = 0; i < n; i++) {
        R8RectPatch& p = g_atlases.applying[i];
        Tex* e = p.tex;
        if (e->released || e->pub.gone || !e->pub.image) continue;
        const NVNcopyRegion r{(int32_t)p.x, (int32_t)p.y, 0, (int32_t)p.w, (int32_t)p.h, 1};
        Region g;
        if (region_of(e, nullptr, &r, p.w, (uint64_t)p.w * p.h, &g)) image_texels(e, g, &r, p.px, 1);
    }
}

int tex_atlas_queued() {
    plat_mutex_lock(&g_atlases.lock);
    const int n = g_atlases.n_patches;
    plat_mutex_unlock(&g_atlases.lock);
    return n;
}
