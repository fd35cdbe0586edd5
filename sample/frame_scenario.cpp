// The sample game's frame scenario, translated code like the rest of the game: every NVN
// procedure is reached through the address the game was given for its name, each a branch that
// rt_dispatch turns into the runtime's entry point; the memory callback is the game's own
// function, which the runtime calls back into.
#include "frame_scenario.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gfx_call.h"
#include "gfx_scenario.h"
#include "translated.h"

using namespace gfx_call;

// The memory callback (command buffer, event, minimum size, data = the frame's state): adds the
// command memory the game keeps for it in its pool, or its control memory.
void f_gfx_mem_cb(Cpu* c) {
    const uint64_t cmdbuf = c->x[0], event = c->x[1], at = c->x[3];
    FrameState& s = guest<FrameState>(at);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&s); };
    const uint64_t lr = c->x[30];
    s.callbacks[event ? 1 : 0]++;
    if (event == 0)
        branch(c, s.procs[FP_CB_ADD_COMMAND], {cmdbuf, addr(s.pool), FRAME_COMMAND, 0x4000}, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF + 0x20);
    else
        branch(c, s.procs[FP_CB_ADD_CONTROL], {cmdbuf, addr(s.control), sizeof s.control}, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF + 0x40);
    c->x[30] = lr;
}

namespace {

// The texels of a CPU-pool texture, written where the game keeps them (the layout's own order:
// the game's files hold them ready for the GPU). Generation g of the RGBA8 texture differs from
// every other; the ASTC texture is made of constant-colour (void-extent) blocks.
void texels(uint8_t* at, uint64_t size, int32_t format, uint32_t g) {
    if (format == 128) {
        for (uint64_t k = 0; k * 16 + 16 <= size; k++) {
            static const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const uint16_t rgba[4] = {(uint16_t)(k * 1031), (uint16_t)(0xFFFF - k * 517), (uint16_t)(k * 7919), 0xFFFF};
            memcpy(at + k * 16, head, 8);
            memcpy(at + k * 16 + 8, rgba, 8);
        }
        return;
    }
    for (uint64_t i = 0; i < size; i++) at[i] = (uint8_t)(i * 7 + (i >> 9) + g * 53 + (uint32_t)format);
}

void set_box(int32_t* box, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t b[6] = {x, y, 0, w, h, 1};
    memcpy(box, b, sizeof b);
}

// After the clear's sync: the whole target read back with ReadTexels and its storage's first 4 KiB
// copied with the game's memcpy agree. Where the GPU drew, the texels of the storage's first GOB
// (16 x 8, left of the scene's viewports and above the triangle) are the clear colour in both (the
// rest of the scene is the tests' to judge) and
// clear_seen is set; where nothing was drawn, both hold the storage's old zeros.
template <typename Addr>
bool cleared_as_read(Cpu* c, FrameState& s, const Addr& addr) {
    set_box(s.box, 0, 0, FRAME_TARGET_SIZE, FRAME_TARGET_SIZE);
    branch(c, s.fx[FX_READ_TEXELS], {addr(s.target), 0, addr(s.box), addr(s.target_out)});
    const uint64_t memcpy_fn = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_MEMCPY_SLOT_OFF);
    branch(c, memcpy_fn, {addr(s.copied), addr(s.pool_mem + FRAME_TARGET), sizeof s.copied});
    const auto all = [](const uint8_t* p, size_t n, const uint8_t* texel) {
        for (size_t i = 0; i < n; i += 4)
            if (memcmp(p + i, texel, 4)) return false;
        return true;
    };
    static const uint8_t zero[4] = {};
    bool rows = true;  // the first GOB's 16 x 8 texels of the read-back rows
    for (uint32_t y = 0; y < FRAME_CLEAR_ROWS; y++)
        rows = rows && all(s.target_out + (size_t)y * FRAME_TARGET_SIZE * 4, 64, FRAME_CLEAR_RGBA);
    if (rows && all(s.copied, 512, FRAME_CLEAR_RGBA)) {
        s.clear_seen = 1;
        return true;
    }
    return all(s.target_out, sizeof s.target_out, zero) && all(s.copied, sizeof s.copied, zero);
}

// The scene's frame as the game's memory holds it after the sync: the event raised by 2, the
// counter record written, the c3 block updated; the words doubled where the GPU drew the clear
// (doubled_seen), untouched where nothing runs shaders. The fill's bytes are the back end's
// (a whole word or nothing) and left out.
bool scene_as_left(FrameState& s) {
    if (s.scene_event[1] - s.scene_event[0] != 2 || s.scene_counter[1] == 0 || s.scene_counter[0] != 0) return false;
    if (memcmp(s.pool_mem + FRAME_C3, FRAME_C3_COLOURS[1], 16) != 0) return false;
    uint32_t doubled = 0, kept = 0;
    for (uint32_t k = 0; k < FRAME_DOUBLE_WORDS; k++) {
        uint32_t w;
        memcpy(&w, s.pool_mem + FRAME_DOUBLE + 4 * k, 4);
        doubled += w == 2 * (k + 1);
        kept += w == k + 1;
    }
    s.doubled_seen = doubled == FRAME_DOUBLE_WORDS;
    return s.clear_seen ? s.doubled_seen == 1 : kept == FRAME_DOUBLE_WORDS;
}

// ReadTexels of the depth target's first 4 x 4 texels: the cleared depth (depth_seen) or, where
// nothing renders, the storage's zeros.
template <typename Addr>
bool depth_as_read(Cpu* c, FrameState& s, const Addr& addr) {
    set_box(s.box, 0, 0, 4, 4);
    branch(c, s.fx[FX_READ_TEXELS], {addr(s.depth_target), 0, addr(s.box), addr(s.depth_out)});
    uint32_t depth = 0, zero = 0;
    for (uint32_t v : s.depth_out) {
        depth += v == FRAME_DEPTH_TEXEL;
        zero += v == 0;
    }
    s.depth_seen = depth == 16;
    return depth == 16 || zero == 16;
}

// WriteTexels of a 16 x 16 box of the RGBA8 texture's level 0, read back with ReadTexels: the
// bytes written (texels_seen) or, where nothing keeps texels, zeros.
template <typename Addr>
bool written_as_read(Cpu* c, FrameState& s, const Addr& addr) {
    for (size_t i = 0; i < sizeof s.texels_in; i++) s.texels_in[i] = (uint8_t)(i * 13 + 5);
    memset(s.texels_out, 0xEE, sizeof s.texels_out);
    set_box(s.box, 16, 16, 16, 16);
    branch(c, s.fx[FX_WRITE_TEXELS], {addr(s.textures[0]), 0, addr(s.box), addr(s.texels_in)});
    branch(c, s.fx[FX_READ_TEXELS], {addr(s.textures[0]), 0, addr(s.box), addr(s.texels_out)});
    if (!memcmp(s.texels_out, s.texels_in, sizeof s.texels_in)) {
        s.texels_seen = 1;
        return true;
    }
    for (uint8_t b : s.texels_out)
        if (b) return false;
    return true;
}

}  // namespace

bool sample_frame_procs(Cpu* c, FrameState& s, uint64_t at) {
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&s); };
    static const char* const names[] = {
#define SAMPLE_FRAME_NAME(id, name) name,
        SAMPLE_FRAME_PROCS(SAMPLE_FRAME_NAME)
#undef SAMPLE_FRAME_NAME
    };
    static const char* const fx_names[] = {
#define SAMPLE_FRAME_NAME(id, name) name,
        SAMPLE_FRAME_SCENE_PROCS(SAMPLE_FRAME_NAME)
#undef SAMPLE_FRAME_NAME
    };
    for (uint32_t i = 0; i < FP_COUNT; i++) snprintf(s.names[i], sizeof s.names[i], "%s", names[i]);
    for (uint32_t i = 0; i < FX_COUNT; i++) snprintf(s.fx_names[i], sizeof s.fx_names[i], "%s", fx_names[i]);
    snprintf(s.names[FP_COUNT], sizeof s.names[0], "%s", "nvnDeviceGetProcAddress");
    const uint64_t loader = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_GFX_SLOT_OFF);
    s.get_proc = branch(c, loader, {addr(s.names[FP_COUNT])});
    if (!s.get_proc) return false;
    for (uint32_t i = 0; i < FP_COUNT; i++)
        if (!(s.procs[i] = branch(c, s.get_proc, {addr(s.device), addr(s.names[i])}))) return false;
    for (uint32_t i = 0; i < FX_COUNT; i++)
        if (!(s.fx[i] = branch(c, s.get_proc, {addr(s.device), addr(s.fx_names[i])}))) return false;
    return true;
}

uint64_t sample_frame_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FRAME_AT;
    FrameState& s = guest<FrameState>(at);
    memset(&s, 0, sizeof s);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&s); };
    if (!sample_frame_procs(c, s, at)) return FRAME_STEP_PROCS;
    const uint64_t* p = s.procs;
    const uint64_t* x = s.fx;
    const uint64_t dev = addr(s.device), pool = addr(s.pool), gpu_pool = addr(s.gpu_pool), pb = addr(s.pool_builder);
    const uint64_t phys = addr(s.phys_pool);
    const uint64_t queue = addr(s.queue), ev = addr(s.event), sync = addr(s.sync), cb = addr(s.cmdbuf);
    const uint64_t mem = addr(s.pool_mem), tb = addr(s.texture_builder);

    // The objects: a device; a CPU-cached pool on the heap; a GPU-only physical pool and a
    // virtual pool whose second page maps the physical pool's second half; two CPU pools that
    // overlap; a queue, an event, syncs and a command buffer.
    branch(c, p[FP_DEV_DEFAULTS], {addr(s.dev_builder)});
    branch(c, p[FP_DEV_FLAGS], {addr(s.dev_builder), 0});
    bool ok = (branch(c, p[FP_DEV_INIT], {dev, addr(s.dev_builder)}) & 0xff) == 1;
    branch(c, p[FP_POOLB_DEFAULTS], {pb});
    branch(c, p[FP_POOLB_DEVICE], {pb, dev});
    branch(c, p[FP_POOLB_STORAGE], {pb, mem, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_CPU});
    ok = ok && (branch(c, p[FP_POOL_INIT], {pool, pb}) & 0xff) == 1;
    branch(c, p[FP_POOLB_STORAGE], {pb, base + FRAME_PHYS_STORAGE, FRAME_PHYS_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_GPU_PHYSICAL});
    ok = ok && (branch(c, p[FP_POOL_INIT], {phys, pb}) & 0xff) == 1;
    branch(c, p[FP_POOLB_STORAGE], {pb, 0, FRAME_VIRT_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_GPU_ONLY});
    ok = ok && (branch(c, p[FP_POOL_INIT], {gpu_pool, pb}) & 0xff) == 1;
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_CPU});
    for (uint32_t i = 0; i < 2; i++) {
        branch(c, p[FP_POOLB_STORAGE], {pb, base + FRAME_OVERLAP_STORAGE + i * FRAME_OVERLAP_STEP, FRAME_OVERLAP_SIZE});
        ok = ok && (branch(c, p[FP_POOL_INIT], {addr(s.overlap_pools[i]), pb}) & 0xff) == 1;
    }
    branch(c, p[FP_QB_DEVICE], {addr(s.queue_builder), dev});
    branch(c, p[FP_QB_DEFAULTS], {addr(s.queue_builder)});
    ok = ok && (branch(c, p[FP_QUEUE_INIT], {queue, addr(s.queue_builder)}) & 0xff) == 1;
    branch(c, p[FP_EB_DEFAULTS], {addr(s.event_builder)});
    branch(c, p[FP_EB_STORAGE], {addr(s.event_builder), pool, FRAME_EVENT});
    ok = ok && (branch(c, p[FP_EVENT_INIT], {ev, addr(s.event_builder)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {sync}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {addr(s.window_sync)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_CB_INIT], {cb, dev}) & 0xff) == 1;
    if (!ok) return FRAME_STEP_OBJECTS;
    s.mapping = FrameMapping{phys, (int64_t)(FRAME_VIRT_SIZE / 2), (int64_t)(FRAME_VIRT_SIZE / 2), FRAME_VIRT_SIZE / 2, 0, 0};
    if ((branch(c, x[FX_POOL_MAP_VIRTUAL], {gpu_pool, 1, addr(&s.mapping)}) & 0xff) != 1) return FRAME_STEP_TEXTURES;
    s.virt_addr = branch(c, x[FX_POOL_ADDRESS], {gpu_pool});

    // The texture and sampler pools, with three samplers: repeating trilinear (LINEAR_MIPMAP_LINEAR,
    // LINEAR, REPEAT), clamped to a custom orange border, and a depth compare (LEQUAL).
    const uint64_t tpool = addr(s.tex_pool), spool = addr(s.samp_pool), sb = addr(s.sampler_builder);
    ok = (branch(c, x[FX_TEXPOOL_INIT], {tpool, pool, FRAME_TEX_DESCS, 8}) & 0xff) == 1;
    ok = ok && (branch(c, x[FX_SAMPPOOL_INIT], {spool, pool, FRAME_SAMP_DESCS, 8}) & 0xff) == 1;
    const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    memcpy(s.border, orange, sizeof orange);
    for (uint32_t i = 0; ok && i < FRAME_SAMPLERS; i++) {
        branch(c, x[FX_SB_DEFAULTS], {sb});
        branch(c, x[FX_SB_DEVICE], {sb, dev});
        if (i == 0) {
            branch(c, x[FX_SB_FILTER], {sb, 5, 1});
        } else if (i == 1) {
            branch(c, x[FX_SB_FILTER], {sb, 1, 1});
            branch(c, x[FX_SB_WRAP], {sb, 5, 5, 5});
            branch(c, x[FX_SB_BORDER], {sb, addr(s.border)});
        } else {
            branch(c, x[FX_SB_FILTER], {sb, 1, 1});
            branch(c, x[FX_SB_WRAP], {sb, 7, 7, 7});
            branch(c, x[FX_SB_COMPARE], {sb, 1, 4});
        }
        ok = (branch(c, x[FX_SAMPLER_INIT], {addr(s.samplers[i]), sb}) & 0xff) == 1;
        branch(c, x[FX_SAMPPOOL_REGISTER], {spool, i + 1, addr(s.samplers[i])});
    }
    // The textures: five in the CPU-cached pool with their texels, one in the physical pool,
    // registered from index 1; then the window's two images in the physical pool.
    uint64_t handles[FRAME_TEXTURES_BOUND];
    const auto texture = [&](uint8_t* obj, int32_t format, uint32_t w, uint32_t h, uint32_t levels, uint32_t stride,
                             uint64_t in, uint64_t off) {
        branch(c, p[FP_TB_DEFAULTS], {tb});
        branch(c, p[FP_TB_DEVICE], {tb, dev});
        branch(c, p[FP_TB_TARGET], {tb, 1});
        branch(c, p[FP_TB_FORMAT], {tb, (uint64_t)(uint32_t)format});
        branch(c, p[FP_TB_SIZE], {tb, w, h});
        branch(c, x[FX_TB_LEVELS], {tb, levels});
        if (stride) {
            branch(c, x[FX_TB_FLAGS], {tb, 16});  // linear
            branch(c, x[FX_TB_STRIDE], {tb, stride});
        }
        branch(c, p[FP_TB_STORAGE], {tb, in, off});
        const uint64_t size = branch(c, x[FX_TB_STORAGE_SIZE], {tb});
        return (branch(c, p[FP_TEX_INIT], {addr(obj), tb}) & 0xff) == 1 ? size : 0;
    };
    for (uint32_t i = 0; ok && i < FRAME_CPU_TEXTURES; i++) {
        const FrameTexture& t = FRAME_TEXTURES[i];
        const uint64_t size = texture(s.textures[i], t.format, t.width, t.height, t.levels, t.stride, pool, t.offset);
        ok = size && size <= t.room;
        if (ok) texels(s.pool_mem + t.offset, size, t.format, 0);
    }
    ok = ok && texture(s.textures[FRAME_CPU_TEXTURES], 37, 32, 32, 1, 0, phys, FRAME_PHYS_TEXTURE);
    // Descriptor 0 of each pool stays unused: a handle of 0 binds nothing.
    for (uint32_t i = 0; ok && i < FRAME_TEXTURES_BOUND; i++) {
        branch(c, x[FX_TEXPOOL_REGISTER], {tpool, i + 1, addr(s.textures[i]), 0});
        handles[i] = branch(c, x[FX_TEX_HANDLE], {dev, i + 1, 1 + i % FRAME_COLOUR_SAMPLERS});
    }
    for (uint32_t i = 0; ok && i < FRAME_WINDOW_IMAGES; i++) {
        ok = texture(s.images[i], 37, 64, 64, 1, 0, phys, i * IMAGE_BYTES) != 0;
        s.image_list[i] = addr(s.images[i]);
    }
    ok = ok && texture(s.target, 37, FRAME_TARGET_SIZE, FRAME_TARGET_SIZE, 1, 0, pool, FRAME_TARGET) != 0;
    // The scene's 2 x 1 texture (one GOB row: its texels lie as they are) and a nearest sampler.
    const uint64_t scene_size = ok ? texture(s.scene_texture, 37, 2, 1, 1, 0, pool, FRAME_SCENE_TEXTURE) : 0;
    ok = scene_size && scene_size <= 0x10000 - FRAME_SCENE_TEXTURE;  // up to the first CPU texture
    if (ok) {
        memcpy(s.pool_mem + FRAME_SCENE_TEXTURE, FRAME_SCENE_TEXELS, sizeof FRAME_SCENE_TEXELS);
        branch(c, x[FX_POOL_FLUSH], {pool, FRAME_SCENE_TEXTURE, sizeof FRAME_SCENE_TEXELS});
        branch(c, x[FX_TEXPOOL_REGISTER], {tpool, FRAME_SCENE_TEXTURE_ID, addr(s.scene_texture), 0});
        branch(c, x[FX_SB_DEFAULTS], {sb});
        branch(c, x[FX_SB_DEVICE], {sb, dev});
        branch(c, x[FX_SB_FILTER], {sb, 0, 0});
        ok = (branch(c, x[FX_SAMPLER_INIT], {addr(s.scene_sampler), sb}) & 0xff) == 1;
        branch(c, x[FX_SAMPPOOL_REGISTER], {spool, FRAME_SCENE_SAMPLER_ID, addr(s.scene_sampler)});
    }
    const uint64_t scene_handle = branch(c, x[FX_TEX_HANDLE], {dev, FRAME_SCENE_TEXTURE_ID, FRAME_SCENE_SAMPLER_ID});
    if (!ok) return FRAME_STEP_TEXTURES;
    const uint64_t wb = addr(s.window_builder), win = addr(s.window);
    branch(c, x[FX_WB_DEFAULTS], {wb});
    branch(c, x[FX_WB_DEVICE], {wb, dev});
    branch(c, x[FX_WB_TEXTURES], {wb, FRAME_WINDOW_IMAGES, addr(s.image_list)});
    if ((branch(c, x[FX_WIN_INIT], {win, wb}) & 0xff) != 1) return FRAME_STEP_WINDOW;

    // The programs the frame's draws and dispatches use.
    if (sample_set_programs(c, s.get_proc, dev, pool, s.pool_mem, FRAME_SHADERS, FRAME_COMMAND, &s.programs, PC + 4))
        return FRAME_STEP_PROGRAMS;
    // The scene's depth target (DEPTH24) and multisampled target, in the physical pool
    // (made after the programs, whose numbers the frame dump shows).
    const uint64_t depth_size = texture(s.depth_target, 51, 32, 32, 1, 0, phys, FRAME_PHYS_DEPTH);
    ok = depth_size && depth_size <= FRAME_PHYS_ROOM;
    if (ok) {
        branch(c, p[FP_TB_DEFAULTS], {tb});
        branch(c, p[FP_TB_DEVICE], {tb, dev});
        branch(c, p[FP_TB_TARGET], {tb, 5});  // 2D multisample
        branch(c, p[FP_TB_FORMAT], {tb, 37});
        branch(c, p[FP_TB_SIZE], {tb, 8, 8});
        branch(c, x[FX_TB_SAMPLES], {tb, FRAME_MS_SAMPLES});
        branch(c, p[FP_TB_STORAGE], {tb, phys, FRAME_PHYS_MS});
        ok = branch(c, x[FX_TB_STORAGE_SIZE], {tb}) <= FRAME_PHYS_ROOM &&
            (branch(c, p[FP_TEX_INIT], {addr(s.ms_target), tb}) & 0xff) == 1;
        s.ms_list[0] = addr(s.ms_target);
    }
    if (!ok) return FRAME_STEP_TEXTURES;
    // The coloured-vertex program's input: a position and a colour from one stream, and the
    // triangle it draws over the cleared target.
    for (uint32_t i = 0; i < 2; i++) {
        branch(c, x[FX_VA_DEFAULTS], {addr(s.vattr[i])});
        branch(c, x[FX_VA_FORMAT], {addr(s.vattr[i]), i ? 46u : 34u, i ? 12u : 0u});
    }
    branch(c, x[FX_VS_DEFAULTS], {addr(s.vstream)});
    branch(c, x[FX_VS_STRIDE], {addr(s.vstream), sizeof(FrameVertex)});
    memcpy(s.pool_mem + FRAME_TRIANGLE, FRAME_TRIANGLE_VERTICES, sizeof FRAME_TRIANGLE_VERTICES);
    branch(c, x[FX_POOL_FLUSH], {pool, FRAME_TRIANGLE, sizeof FRAME_TRIANGLE_VERTICES});
    branch(c, p[FP_CB_CALLBACK], {cb, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF});
    branch(c, p[FP_CB_CALLBACK_DATA], {cb, at});
    memcpy(s.uniform, "uniform data 16b", 16);
    for (uint32_t i = 0; i < 2; i++) branch(c, x[FX_CM_DEFAULTS], {addr(&s.chmask[i])});
    branch(c, x[FX_CM_MASK], {addr(&s.chmask[0]), 0, 0, 0, 0, 0});
    s.clear[0] = 0.25f, s.clear[3] = 1.0f;

    for (uint32_t f = 0; f < FRAME_PRESENTS; f++) {
        if (branch(c, x[FX_WIN_ACQUIRE], {win, addr(s.window_sync), addr(&s.index)}) != 0) return FRAME_STEP_WINDOW;
        if (s.index < 0 || s.index >= (int32_t)FRAME_WINDOW_IMAGES) return FRAME_STEP_WINDOW;
        // The frame's bytes the records read and replace.
        char tag[33];
        snprintf(tag, sizeof tag, "frame copy %03u: 32 bytes source!", f);
        memcpy(s.pool_mem + FRAME_COPY_SRC, tag, 32);
        memset(s.pool_mem + FRAME_FILL, 0xAB, 8);
        branch(c, x[FX_POOL_FLUSH], {pool, FRAME_COPY_SRC, 32});
        branch(c, x[FX_POOL_FLUSH], {pool, FRAME_FILL, 8});
        memcpy(s.tex_handles, handles, sizeof handles);
        s.tex_handles[FRAME_CPU_TEXTURES] = 0;
        s.targets[0] = s.image_list[s.index];

        // The first recording has no command or control memory yet, so the callback adds both;
        // later ones get them again, free once the previous frame was waited for.
        if (f) {
            branch(c, p[FP_CB_ADD_COMMAND], {cb, pool, FRAME_COMMAND, 0x4000});
            branch(c, p[FP_CB_ADD_CONTROL], {cb, addr(s.control), sizeof s.control});
        }
        branch(c, p[FP_CB_BEGIN], {cb});
        branch(c, p[FP_CB_TARGETS], {cb, 1, addr(s.targets), 0, 0, 0});
        branch(c, p[FP_CB_CLEAR], {cb, 0, addr(s.clear), 0xF});
        branch(c, x[FX_CB_TEXPOOL], {cb, tpool});
        branch(c, x[FX_CB_SAMPPOOL], {cb, spool});
        branch(c, p[FP_CB_UNIFORM], {cb, mem + FRAME_UNIFORM, 256, 0, 16, addr(s.uniform)});
        branch(c, p[FP_CB_TEXTURES_DEFERRED], {cb, 1, 0, FRAME_TEXTURES_BOUND, addr(s.tex_handles)});
        branch(c, x[FX_CB_UBO], {cb, 0, 0, mem + FRAME_UNIFORM, 256});
        for (uint32_t i = 0; i < 2; i++)
            branch(c, x[FX_CB_UBO],
                   {cb, 1, 1 + i, base + FRAME_OVERLAP_STORAGE + i * FRAME_OVERLAP_STEP + 0x100, 256});
        branch(c, x[FX_CB_VATTR], {cb, 2, addr(s.vattr)});
        branch(c, x[FX_CB_VSTREAM], {cb, 1, addr(s.vstream)});
        branch(c, x[FX_CB_VBUF], {cb, 0, s.virt_addr + FRAME_VERTICES, FRAME_VERTEX_BYTES});
        // The draw that reads what was just bound: stream 0 and c3 of the vertex stage, every
        // texture slot and c4, c5 of the fragment stage. Its colour writes are off, so the
        // window's picture stays the clear.
        branch(c, x[FX_CB_PROGRAM], {cb, addr(s.programs.programs[4]), 3});
        branch(c, x[FX_CB_CHMASK], {cb, addr(&s.chmask[0])});
        branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
        branch(c, x[FX_CB_CHMASK], {cb, addr(&s.chmask[1])});
        const bool scene = f == FRAME_CLEAR_AT;
        if (scene) {
            float rgba[4];
            for (int i = 0; i < 4; i++) rgba[i] = (float)FRAME_CLEAR_RGBA[i] / 255.0f;
            memcpy(s.clear_tex, rgba, sizeof rgba);
            // What the scene reads: the first colour in the c3 block, the words to double, and
            // a zeroed counter record that only this frame's report can fill.
            memcpy(s.pool_mem + FRAME_C3, FRAME_C3_COLOURS[0], 16);
            memcpy(s.c3_update, FRAME_C3_COLOURS[1], 16);
            for (uint32_t k = 0; k < FRAME_DOUBLE_WORDS; k++) {
                const uint32_t w = k + 1;
                memcpy(s.pool_mem + FRAME_DOUBLE + 4 * k, &w, 4);
            }
            memset(s.pool_mem + FRAME_COUNTER, 0, 16);
            branch(c, x[FX_POOL_FLUSH], {pool, FRAME_C3, 16});
            branch(c, x[FX_POOL_FLUSH], {pool, FRAME_DOUBLE, 4 * FRAME_DOUBLE_WORDS});
            branch(c, x[FX_POOL_FLUSH], {pool, FRAME_COUNTER, 16});
            // The frame's own target drawn into: bound as the colour target and cleared whole,
            // then the triangle of coloured vertices over it, twice: the second draw binds
            // nothing new, so the replay may skip its descriptor build (same pixels either way).
            s.targets[0] = addr(s.target);
            branch(c, p[FP_CB_TARGETS], {cb, 1, addr(s.targets), 0, 0, 0});
            branch(c, p[FP_CB_CLEAR], {cb, 0, addr(s.clear_tex), 0xF});
            branch(c, x[FX_CB_PROGRAM], {cb, addr(s.programs.programs[0]), 3});  // vertex and fragment
            branch(c, x[FX_CB_VATTR], {cb, 2, addr(s.vattr)});
            branch(c, x[FX_CB_VSTREAM], {cb, 1, addr(s.vstream)});
            branch(c, x[FX_CB_VBUF], {cb, 0, mem + FRAME_TRIANGLE, sizeof FRAME_TRIANGLE_VERTICES});
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            branch(c, p[FP_CB_DRAW], {cb, 0, 0, 3});  // points
            // Two draws taking their colour from c3, the block updated between them in the pass.
            const auto viewport = [&](const FrameViewport& v) {
                branch(c, x[FX_CB_VIEWPORT], {cb, (uint64_t)(uint32_t)v.x, (uint64_t)(uint32_t)v.y,
                                              (uint64_t)(uint32_t)v.w, (uint64_t)(uint32_t)v.h});
            };
            branch(c, x[FX_CB_PROGRAM], {cb, addr(s.programs.programs[2]), 3});
            branch(c, x[FX_CB_UBO], {cb, 1, 0, mem + FRAME_C3, 256});
            viewport(FRAME_C3_VIEWPORTS[0]);
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            branch(c, p[FP_CB_UNIFORM], {cb, mem + FRAME_C3, 256, 0, 16, addr(s.c3_update)});
            viewport(FRAME_C3_VIEWPORTS[1]);
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            // The textured draw, sampling the texture bound to the fragment stage's slot 0.
            branch(c, x[FX_CB_PROGRAM], {cb, addr(s.programs.programs[1]), 3});
            branch(c, x[FX_CB_TEXTURE], {cb, 1, 0, scene_handle});
            viewport(FRAME_TEXTURED_VIEWPORT);
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            viewport({0, 0, FRAME_WINDOW_SIZE, FRAME_WINDOW_SIZE});
            // The compute pass: one group of the doubler over the words, its storage buffer 0.
            branch(c, x[FX_CB_PROGRAM], {cb, addr(s.programs.programs[3]), 32});
            branch(c, x[FX_CB_SSBO], {cb, 5, 0, mem + FRAME_DOUBLE, 4 * FRAME_DOUBLE_WORDS});
            branch(c, x[FX_CB_DISPATCH], {cb, 1, 1, 1});
            // The depth target alone, cleared; then the multisampled one.
            branch(c, p[FP_CB_TARGETS], {cb, 0, 0, 0, addr(s.depth_target), 0});
            c->v[0].f[0] = FRAME_DEPTH;
            branch(c, x[FX_CB_CLEAR_DS], {cb, 1, 0, 0});
            branch(c, p[FP_CB_TARGETS], {cb, 1, addr(s.ms_list), 0, 0, 0});
            branch(c, p[FP_CB_CLEAR], {cb, 0, addr(s.clear_tex), 0xF});
        }
        branch(c, p[FP_CB_SIGNAL], {cb, ev, 1, 0, 0, 2});
        branch(c, p[FP_CB_COUNTER], {cb, 0, mem + FRAME_COUNTER});
        branch(c, p[FP_CB_COPY], {cb, mem + FRAME_COPY_SRC, mem + FRAME_COPY_DST, 32, 0});
        branch(c, p[FP_CB_FILL], {cb, mem + FRAME_FILL, 6, FRAME_FILL_VALUE});
        s.handle = branch(c, p[FP_CB_END], {cb});
        if (!f && (s.callbacks[0] != 1 || s.callbacks[1] != 1)) return FRAME_STEP_CALLBACK;
        if (!s.handle) return FRAME_STEP_HANDLE;

        // The deferred array changes after recording; the submission reads it again.
        s.tex_handles[FRAME_CPU_TEXTURES] = handles[FRAME_CPU_TEXTURES];
        if (scene) s.scene_event[0] = (uint32_t)branch(c, p[FP_EVENT_VALUE], {ev});
        branch(c, p[FP_SUBMIT], {queue, 1, addr(&s.handle)});
        branch(c, p[FP_FENCE], {queue, sync, 0, 0});
        // Already signalled (0) or signalled while waiting (1); the time-out only bounds a hang (a
        // first frame on a loaded machine with the software rasteriser can take over a second).
        s.sync_result = (uint32_t)branch(c, p[FP_WAIT], {sync, 120000000000ull});
        if (s.sync_result > 1) return FRAME_STEP_WAIT;
        if (memcmp(s.pool_mem + FRAME_COPY_DST, tag, 32) != 0) return FRAME_STEP_COPY;
        branch(c, x[FX_PRESENT], {queue, win, (uint64_t)(uint32_t)s.index});
        if (scene) {
            s.scene_event[1] = (uint32_t)branch(c, p[FP_EVENT_VALUE], {ev});
            memcpy(s.scene_counter, s.pool_mem + FRAME_COUNTER, 16);
            memcpy(s.scene_copy, s.pool_mem + FRAME_COPY_DST, 32);
            memcpy(s.scene_fill, s.pool_mem + FRAME_FILL, 8);
            if (!cleared_as_read(c, s, addr)) return FRAME_STEP_CLEAR;
            if (!scene_as_left(s)) return FRAME_STEP_SCENE;
            if (!depth_as_read(c, s, addr) || s.depth_seen != s.clear_seen) return FRAME_STEP_DEPTH;
        }
        if (f == FRAME_WRITE_AT && !written_as_read(c, s, addr)) return FRAME_STEP_TEXELS;

        if (f == FRAME_RELEASE_AT) {
            const FrameTexture& t = FRAME_TEXTURES[FRAME_RELEASED];
            uint8_t* obj = s.textures[FRAME_RELEASED];
            branch(c, x[FX_TEX_FINALIZE], {addr(obj)});
            if (!texture(obj, t.format, t.width, t.height, t.levels, t.stride, pool, t.offset))
                return FRAME_STEP_TEXTURES;
            branch(c, x[FX_TEXPOOL_REGISTER], {tpool, FRAME_RELEASED + 1, addr(obj), 0});
        }
        if ((f + 1) % FRAME_REWRITE == 0) {
            const FrameTexture& t = FRAME_TEXTURES[0];
            texels(s.pool_mem + t.offset, t.room, t.format, ++s.rewrites);
            branch(c, x[FX_POOL_FLUSH], {pool, t.offset, t.room});
        }
    }

    s.event_value = (uint32_t)branch(c, p[FP_EVENT_VALUE], {ev});
    uint64_t counter[2];
    memcpy(counter, s.pool_mem + FRAME_COUNTER, sizeof counter);
    uint32_t fill[2];
    memcpy(fill, s.pool_mem + FRAME_FILL, sizeof fill);
    const bool mem_ok = s.event_value == 2 * FRAME_PRESENTS && counter[0] == 0 && counter[1] != 0 &&
                        memcmp(s.pool_mem + FRAME_COPY_DST, s.pool_mem + FRAME_COPY_SRC, 32) == 0 &&
                        memcmp(s.pool_mem + FRAME_UNIFORM, s.uniform, 16) == 0 &&
                        s.pool_mem[FRAME_FILL + 6] == 0xAB &&
                        s.pool_mem[FRAME_FILL + 7] == 0xAB;
    if (!mem_ok) return FRAME_STEP_MEMORY;

    char line[240];
    const int n = snprintf(line, sizeof line,
                           FRAME_REPORT_PREFIX "%u frames, event %u, counter timestamp set, 32 bytes copied, 16 bytes "
                                               "of uniform data, fill %#x, every sync signalled, texels rewritten %u times\n",
                           FRAME_PRESENTS, s.event_value, fill[0], s.rewrites);
    const uint64_t text = at + sizeof s;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)FRAME_STEP_REPORT;
}
