// The vertex probe of draw preparation, a diagnostic: KEZ_PROBE_VS names the draws to look at,
// either "skinned" (vertex shaders with an unsigned input at location 7, the bone indices) or the
// 16 hex digits of one vertex shader's key. The first six probed draws log their vertex layout,
// the first bytes of each vertex stream, the largest bone index and the vertex uniform buffers;
// with KEZ_PROBE_DIR set they also write those inputs there. In "skinned" mode every vertex shader
// met is logged once, and the skinned draws are counted by what became of them.
//
// prepare_draw runs on the replay thread and on the slice workers: the settings are read once
// under a once-guard, the probe count and the outcome counters are atomics, and the table of
// shaders already logged is under its own mutex. Guest memory is read only where it is readable.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec_draw_int.h"

namespace {

typedef unsigned long long ull;

constexpr int PROBES = 6;
constexpr int SEEN_MAX = 512;
constexpr int OUTCOME_EVERY = 2000;
constexpr uint64_t STREAM_FILE_MAX = 4096;
constexpr uint64_t UBO_FILE_MAX = 65536;
constexpr uint64_t BONE_VERTICES_MAX = 1u << 20;

struct Probe {
    PlatOnce once;
    int mode;  // 0 off, 1 the vertex shader of `want`, 2 skinned draws
    uint8_t want[8];
    char dir[1024];  // empty: no files
    PlatMutex lock;  // seen, nseen
    const GfxShader* seen[SEEN_MAX];
    int nseen;
    std::atomic<int> taken;        // probes handed out
    std::atomic<int64_t> n[3];     // skinned draws drawn, pending, failed
    std::atomic<int64_t> counted;  // all three: each counted after its own
};
Probe g_probe;

thread_local bool t_skinned;  // the draw being prepared on this thread is a skinned one

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void probe_settings(void*) {
    Probe& g = g_probe;
    const char* v = cfg_get("KEZ_PROBE_VS");
    if (v && strcmp(v, "skinned") == 0) {
        g.mode = 2;
    } else if (v && strlen(v) == 16) {
        g.mode = 1;
        for (int i = 0; i < 8; i++) {
            const int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
            if (hi < 0 || lo < 0) g.mode = 0;
            g.want[i] = (uint8_t)(hi << 4 | lo);
        }
    }
    if (!g.mode && v && *v)
        rt_log("vk_exec: KEZ_PROBE_VS=%s is neither \"skinned\" nor a vertex shader's 16 hex digits: no probe", v);
    const char* d = cfg_get("KEZ_PROBE_DIR");
    if (g.mode && d && *d && strlen(d) < sizeof g.dir) snprintf(g.dir, sizeof g.dir, "%s", d);
    // Off: the draws call the probe no more.
    if (!g.mode) vk_draw_hooks_lower(VK_HOOK_PROBE);
}

bool readable(uint64_t addr, uint64_t n) { return addr && n && plat_mem_readable((const void*)(uintptr_t)addr, n); }

// In skinned mode: logs a vertex shader the first time it is met (of the first 512).
void note_shader(const GfxShader* vs, uint32_t inputs, const GfxShaderIo* io) {
    Probe& g = g_probe;
    plat_mutex_lock(&g.lock);
    bool known = false;
    for (int i = 0; i < g.nseen && !known; i++) known = g.seen[i] == vs;
    const bool log = !known && g.nseen < SEEN_MAX;
    if (log) g.seen[g.nseen++] = vs;
    plat_mutex_unlock(&g.lock);
    if (!log) return;
    char hex[17];
    vk_draw_crumbs_key_hex(hex, gfx_shader_key(vs));
    rt_log("probe-vs: %s inputs %#x loc7 type %d", hex, inputs, inputs >> 7 & 1 ? (int)io[7].type : -1);
}

// Appends to a text buffer, cut at its end.
struct Text {
    char b[4096];
    size_t n = 0;
    RT_PRINTF(2, 3) void add(const char* fmt, ...) {
        if (n >= sizeof b) return;
        va_list ap;
        va_start(ap, fmt);
        const int w = vsnprintf(b + n, sizeof b - n, fmt, ap);
        va_end(ap);
        if (w > 0) n = n + (size_t)w < sizeof b ? n + (size_t)w : sizeof b - 1;
    }
};

void write_file(const char* dir, int probe, const char* suffix, const void* data, size_t n) {
    char path[1100];
    snprintf(path, sizeof path, "%.1023s/probe%d%.15s", dir, probe, suffix);
    const char* found = nullptr;
    if (plat_file_write_over_file(path, data, n, &found) != PLAT_FS_OK) {
        char why[160];
        plat_file_why(found, why, sizeof why);
        rt_log("probe:   cannot write %s: %s", path, why);
    }
}

// The largest byte of the four at the attribute's offset of every vertex of its stream.
int largest_index(uint64_t addr, uint64_t size, uint32_t stride, uint32_t offset) {
    if (offset + 4ull > size || !readable(addr, size)) return -1;
    const uint8_t* p = (const uint8_t*)(uintptr_t)addr;
    const uint64_t verts = stride ? (size - offset - 4) / stride + 1 : 1;
    int top = 0;
    for (uint64_t v = 0; v < verts && v < BONE_VERTICES_MAX; v++)
        for (int k = 0; k < 4; k++)
            if (p[offset + v * stride + (uint64_t)k] > top) top = p[offset + v * stride + (uint64_t)k];
    return top;
}

void probe_one(const VkExec* ex, const GfxShader* vs, int prim, int32_t count, int probe) {
    const Probe& g = g_probe;
    char hex[17];
    vk_draw_crumbs_key_hex(hex, gfx_shader_key(vs));
    const ull serial = ex->prog ? (ull)ex->prog->serial : 0;
    rt_log("probe: vertex shader %s", hex);
    rt_log("probe: draw prim %d count %d, program %llu", prim, count, serial);
    Text t;
    t.add("vs %s\nprim %d count %d\n", hex, prim, count);
    uint32_t streams = 0;
    for (int i = 0; i < 16; i++) {
        const va_st a = ex->pipe.vattr[i];
        const uint32_t fmt = (uint32_t)nvn_field_get(a, VA_FMT), stream = (uint32_t)nvn_field_get(a, VA_STREAM);
        const uint32_t offset = (uint32_t)nvn_field_get(a, VA_OFFSET);
        if (!fmt) continue;
        rt_log("probe:   location %d format %#x stream %u offset %u", i, fmt, stream, offset);
        t.add("attr %d %u %u %u\n", i, fmt, stream, offset);
        if (stream < 16) streams |= 1u << stream;
    }
    for (int s = 0; s < 16; s++) {
        if (!(streams >> s & 1)) continue;
        const NVNbufferRange r = ex->vbuf[s];
        const vs_st st = ex->pipe.vstream[s];
        char bytes[32 * 3 + 1] = "(not readable)";
        const uint64_t shown = r.size < 32 ? r.size : 32;
        if (readable(r.address, shown)) {
            const uint8_t* p = (const uint8_t*)(uintptr_t)r.address;
            for (uint64_t k = 0; k < shown; k++) snprintf(bytes + 3 * k, 4, "%02x ", p[k]);
            if (!shown) bytes[0] = 0;
        }
        rt_log("probe:   stream %d address %#llx size %#llx stride %u divisor %u: %s", s, (ull)r.address, (ull)r.size,
               st.stride, st.divisor, bytes);
        t.add("stream %d %u %llu\n", s, st.stride, (ull)r.size);
        if (g.dir[0] && readable(r.address, r.size < STREAM_FILE_MAX ? r.size : STREAM_FILE_MAX)) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, "_s%d.bin", s);
            write_file(g.dir, probe, suffix, (const void*)(uintptr_t)r.address,
                       (size_t)(r.size < STREAM_FILE_MAX ? r.size : STREAM_FILE_MAX));
        }
    }
    const va_st bones = ex->pipe.vattr[7];
    const uint32_t bs = (uint32_t)nvn_field_get(bones, VA_STREAM);
    if (nvn_field_get(bones, VA_FMT) && bs < 16) {
        const int top = largest_index(ex->vbuf[bs].address, ex->vbuf[bs].size, ex->pipe.vstream[bs].stride,
                                      (uint32_t)nvn_field_get(bones, VA_OFFSET));
        if (top >= 0)
            rt_log("probe:   largest bone index %u (needs %u bytes of the palette)", (unsigned)top,
                   48u * (unsigned)(top + 1));
    }
    for (int slot = 0; slot < 18; slot++) {
        const p_bind_buf& b = ex->ubo[0][slot];
        if (!b.addr) continue;
        rt_log("probe:   vs ubo c%d address %#llx size %#llx", slot + 3, (ull)b.addr, (ull)b.size);
        const uint64_t n = b.size < UBO_FILE_MAX ? b.size : UBO_FILE_MAX;
        if (g.dir[0] && readable(b.addr, n)) {
            char suffix[24];
            snprintf(suffix, sizeof suffix, "_c%d.bin", slot + 3);
            write_file(g.dir, probe, suffix, (const void*)(uintptr_t)b.addr, (size_t)n);
        }
    }
    if (g.dir[0]) {
        write_file(g.dir, probe, ".txt", t.b, t.n);
        rt_log("probe:   inputs written to %s/probe%d*", g.dir, probe);
    }
}

}  // namespace

void vk_draw_probe(const VkExec* ex, const GfxShader* vs, int prim, int32_t count) {
    Probe& g = g_probe;
    plat_once(&g.once, probe_settings, nullptr);
    t_skinned = false;
    if (!g.mode || !vs) return;
    if (g.mode == 2) {
        GfxShaderIo io[32];
        const uint32_t inputs = gfx_shader_inputs(vs, io);
        note_shader(vs, inputs, io);
        if (!(inputs >> 7 & 1) || io[7].type != GFX_TYPE_UINT) return;
        t_skinned = true;
    } else if (memcmp(gfx_shader_key(vs), g.want, 8) != 0) {
        return;
    }
    if (g.taken.load(std::memory_order_relaxed) >= PROBES) return;
    const int probe = g.taken.fetch_add(1, std::memory_order_relaxed);
    if (probe < PROBES) probe_one(ex, vs, prim, count, probe);
    // One shader's probes all taken: nothing is left to do at a draw (skinned draws are counted on).
    if (probe + 1 >= PROBES && g.mode == 1) vk_draw_hooks_lower(VK_HOOK_PROBE);
}

int vk_draw_probe_due() {
    Probe& g = g_probe;
    if (__atomic_load_n(&g.once.state, __ATOMIC_ACQUIRE) != 2) return 1;  // the settings unread
    return g.mode == 2 || (g.mode == 1 && g.taken.load(std::memory_order_relaxed) < PROBES);
}

void vk_draw_probe_outcome(int outcome) {
    if (!t_skinned || outcome < 0 || outcome > 2) return;
    t_skinned = false;
    Probe& g = g_probe;
    g.n[outcome].fetch_add(1);
    // One line per 2,000, from the thread whose draw made them up.
    if ((g.counted.fetch_add(1) + 1) % OUTCOME_EVERY == 0)
        rt_log("probe: skinned draws: %lld drawn, %lld pending, %lld failed", (long long)g.n[0].load(),
               (long long)g.n[1].load(), (long long)g.n[2].load());
}
