// The sample game's many-draws scenario, translated code like the rest of the game: every NVN
// procedure is reached through the address the game was given for its name, and the memory
// callback is the game's own function (the frame scenario's), which the runtime calls back into.
#include "slices_scenario.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gfx_call.h"
#include "gfx_scenario.h"
#include "kern_scenario.h"
#include "sample_export.h"
#include "translated.h"

using namespace gfx_call;

static_assert(FRAME_AT + sizeof(SlicesState) + 256 <= SCN_HEAP_SIZE);

extern "C" {
SAMPLE_EXPORT SlicesFrameHook kez_sample_slices_frame_hook = nullptr;
}

uint64_t sample_slices_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FRAME_AT;
    SlicesState& s = guest<SlicesState>(at);
    FrameState& fs = s.frame;
    memset(&s, 0, sizeof s);
    const auto addr = [&](const void* q) { return at + (uint64_t)((const uint8_t*)q - (const uint8_t*)&s); };
    if (!sample_frame_procs(c, fs, addr(&fs))) return SLICES_STEP_PROCS;
    const uint64_t* p = fs.procs;
    const uint64_t* x = fs.fx;
    const uint64_t dev = addr(fs.device), pool = addr(fs.pool), pb = addr(fs.pool_builder);
    const uint64_t queue = addr(fs.queue), sync = addr(fs.sync), cb = addr(fs.cmdbuf);
    const uint64_t mem = addr(fs.pool_mem), tb = addr(fs.texture_builder);

    // The objects: a device, a CPU-cached pool on the heap holding the shader set, the target and
    // the vertices, a queue, a sync and a command buffer.
    branch(c, p[FP_DEV_DEFAULTS], {addr(fs.dev_builder)});
    branch(c, p[FP_DEV_FLAGS], {addr(fs.dev_builder), 0});
    bool ok = (branch(c, p[FP_DEV_INIT], {dev, addr(fs.dev_builder)}) & 0xff) == 1;
    branch(c, p[FP_POOLB_DEFAULTS], {pb});
    branch(c, p[FP_POOLB_DEVICE], {pb, dev});
    branch(c, p[FP_POOLB_STORAGE], {pb, mem, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_CPU});
    ok = ok && (branch(c, p[FP_POOL_INIT], {pool, pb}) & 0xff) == 1;
    branch(c, p[FP_QB_DEVICE], {addr(fs.queue_builder), dev});
    branch(c, p[FP_QB_DEFAULTS], {addr(fs.queue_builder)});
    ok = ok && (branch(c, p[FP_QUEUE_INIT], {queue, addr(fs.queue_builder)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {sync}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_CB_INIT], {cb, dev}) & 0xff) == 1;
    branch(c, p[FP_TB_DEFAULTS], {tb});
    branch(c, p[FP_TB_DEVICE], {tb, dev});
    branch(c, p[FP_TB_TARGET], {tb, 1});
    branch(c, p[FP_TB_FORMAT], {tb, 37});
    branch(c, p[FP_TB_SIZE], {tb, SLICES_SIZE, SLICES_SIZE});
    branch(c, p[FP_TB_STORAGE], {tb, pool, SLICES_TARGET});
    ok = ok && branch(c, x[FX_TB_STORAGE_SIZE], {tb}) <= SLICES_VERTICES - SLICES_TARGET;
    ok = ok && (branch(c, p[FP_TEX_INIT], {addr(fs.target), tb}) & 0xff) == 1;
    if (!ok) return SLICES_STEP_OBJECTS;
    if (sample_set_programs(c, fs.get_proc, dev, pool, fs.pool_mem, FRAME_SHADERS, FRAME_COMMAND, &fs.programs, PC + 4))
        return SLICES_STEP_PROGRAMS;

    // The coloured-vertex program's input: a position (RG32F) and a colour (RGBA8) from one
    // stream; the triangles, three vertices each, one after another in the pool.
    for (uint32_t i = 0; i < 2; i++) {
        branch(c, x[FX_VA_DEFAULTS], {addr(fs.vattr[i])});
        branch(c, x[FX_VA_FORMAT], {addr(fs.vattr[i]), i ? 37u : 22u, i ? 8u : 0u});
    }
    branch(c, x[FX_VS_DEFAULTS], {addr(fs.vstream)});
    branch(c, x[FX_VS_STRIDE], {addr(fs.vstream), sizeof(SlicesVertex)});
    constexpr uint64_t TRI_BYTES = 3 * sizeof(SlicesVertex);
    for (uint32_t t = 0; t < SLICES_DRAWS; t++) {
        SlicesVertex v[3];
        slices_triangle(t, v);
        memcpy(fs.pool_mem + SLICES_VERTICES + t * TRI_BYTES, v, sizeof v);
    }
    branch(c, x[FX_POOL_FLUSH], {pool, SLICES_VERTICES, SLICES_DRAWS * TRI_BYTES});
    branch(c, p[FP_CB_CALLBACK], {cb, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF});
    branch(c, p[FP_CB_CALLBACK_DATA], {cb, at});
    fs.targets[0] = addr(fs.target);

    for (uint32_t f = 0; f < SLICES_FRAMES; f++) {
        uint8_t clear[4];
        slices_clear(f, clear);
        for (int i = 0; i < 4; i++) fs.clear[i] = (float)clear[i] / 255.0f;
        // The first recording has no command or control memory yet, so the callback adds both;
        // later ones take the control memory again once the previous frame was waited for.
        if (f) branch(c, p[FP_CB_ADD_CONTROL], {cb, addr(fs.control), sizeof fs.control});
        branch(c, p[FP_CB_BEGIN], {cb});
        branch(c, p[FP_CB_TARGETS], {cb, 1, addr(fs.targets), 0, 0, 0});
        branch(c, p[FP_CB_CLEAR], {cb, 0, addr(fs.clear), 0xF});
        branch(c, x[FX_CB_PROGRAM], {cb, addr(fs.programs.programs[0]), 3});  // vertex and fragment
        branch(c, x[FX_CB_VATTR], {cb, 2, addr(fs.vattr)});
        branch(c, x[FX_CB_VSTREAM], {cb, 1, addr(fs.vstream)});
        for (uint32_t i = 0; i < SLICES_DRAWS; i++) {
            const uint64_t tri = mem + SLICES_VERTICES + slices_draw_triangle(f, i) * TRI_BYTES;
            branch(c, x[FX_CB_VBUF], {cb, 0, tri, TRI_BYTES});
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
        }
        fs.handle = branch(c, p[FP_CB_END], {cb});
        if (!fs.handle) return SLICES_STEP_HANDLE;
        branch(c, p[FP_SUBMIT], {queue, 1, addr(&fs.handle)});
        branch(c, p[FP_FENCE], {queue, sync, 0, 0});
        // The time-out only bounds a hang: the software rasteriser on a loaded machine is slow.
        fs.sync_result = (uint32_t)branch(c, p[FP_WAIT], {sync, 60000000000ull});
        if (fs.sync_result > 1) return SLICES_STEP_WAIT;
        const int32_t box[6] = {0, 0, 0, (int32_t)SLICES_SIZE, (int32_t)SLICES_SIZE, 1};  // x, y, z, w, h, d
        memcpy(fs.box, box, sizeof box);
        branch(c, x[FX_READ_TEXELS], {addr(fs.target), 0, addr(fs.box), addr(s.picture)});
        s.frames++;
        if (kez_sample_slices_frame_hook) kez_sample_slices_frame_hook(f, s.picture);
    }

    char line[160];
    const int n = snprintf(line, sizeof line, SLICES_REPORT_PREFIX "%u frames of one pass of %u draws, read back\n",
                           s.frames, SLICES_DRAWS);
    const uint64_t text = at + sizeof s;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)SLICES_STEP_REPORT;
}
