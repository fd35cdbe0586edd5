// The sample game's soak scenario, translated code like the rest of the game: every NVN
// procedure is reached through the address the game was given for its name, and the memory
// callback is the game's own function (the frame scenario's), which the runtime calls back into.
#include "soak_scenario.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gfx_call.h"
#include "gfx_scenario.h"
#include "sample_export.h"
#include "translated.h"

using namespace gfx_call;

extern "C" {
SAMPLE_EXPORT SoakFrameHook kez_sample_soak_frame_hook = nullptr;
}

uint64_t sample_soak_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FRAME_AT;
    SoakState& s = guest<SoakState>(at);
    FrameState& fs = s.frame;
    memset(&s, 0, sizeof s);
    const auto addr = [&](const void* q) { return at + (uint64_t)((const uint8_t*)q - (const uint8_t*)&s); };
    static const char* const soak_names[] = {
#define SAMPLE_SOAK_NAME(id, name) name,
        SAMPLE_SOAK_PROCS(SAMPLE_SOAK_NAME)
#undef SAMPLE_SOAK_NAME
    };
    if (!sample_frame_procs(c, fs, addr(&fs))) return SOAK_STEP_PROCS;
    for (uint32_t i = 0; i < SP_COUNT; i++) snprintf(s.names[i], sizeof s.names[i], "%s", soak_names[i]);
    for (uint32_t i = 0; i < SP_COUNT; i++)
        if (!(s.procs[i] = branch(c, fs.get_proc, {addr(fs.device), addr(s.names[i])}))) return SOAK_STEP_PROCS;
    const uint64_t* p = fs.procs;
    const uint64_t* w = s.procs;
    const uint64_t dev = addr(fs.device), pool = addr(fs.pool), gpu_pool = addr(fs.gpu_pool), pb = addr(fs.pool_builder);
    const uint64_t queue = addr(fs.queue), ev = addr(fs.event), sync = addr(fs.sync), cb = addr(fs.cmdbuf);
    const uint64_t mem = addr(fs.pool_mem), tb = addr(fs.texture_builder);

    // The objects, as in the frame scenario: a device, a pool on the heap and a GPU-only one, a
    // queue, an event, a sync, a command buffer; the GPU-only pool holds the first render target
    // (at 0) and the window's three images after it.
    branch(c, p[FP_DEV_DEFAULTS], {addr(fs.dev_builder)});
    branch(c, p[FP_DEV_FLAGS], {addr(fs.dev_builder), 0});
    bool ok = (branch(c, p[FP_DEV_INIT], {dev, addr(fs.dev_builder)}) & 0xff) == 1;
    branch(c, p[FP_POOLB_DEFAULTS], {pb});
    branch(c, p[FP_POOLB_DEVICE], {pb, dev});
    branch(c, p[FP_POOLB_STORAGE], {pb, mem, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_CPU});
    ok = ok && (branch(c, p[FP_POOL_INIT], {pool, pb}) & 0xff) == 1;
    branch(c, p[FP_POOLB_STORAGE], {pb, 0, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_GPU_ONLY});
    ok = ok && (branch(c, p[FP_POOL_INIT], {gpu_pool, pb}) & 0xff) == 1;
    branch(c, p[FP_QB_DEVICE], {addr(fs.queue_builder), dev});
    branch(c, p[FP_QB_DEFAULTS], {addr(fs.queue_builder)});
    ok = ok && (branch(c, p[FP_QUEUE_INIT], {queue, addr(fs.queue_builder)}) & 0xff) == 1;
    branch(c, p[FP_EB_DEFAULTS], {addr(fs.event_builder)});
    branch(c, p[FP_EB_STORAGE], {addr(fs.event_builder), pool, FRAME_EVENT});
    ok = ok && (branch(c, p[FP_EVENT_INIT], {ev, addr(fs.event_builder)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {sync}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {addr(s.window_sync)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_CB_INIT], {cb, dev}) & 0xff) == 1;
    branch(c, p[FP_TB_DEFAULTS], {tb});
    branch(c, p[FP_TB_DEVICE], {tb, dev});
    branch(c, p[FP_TB_TARGET], {tb, 1});
    branch(c, p[FP_TB_FORMAT], {tb, 37});
    branch(c, p[FP_TB_SIZE], {tb, 64, 64});
    branch(c, p[FP_TB_STORAGE], {tb, gpu_pool, 0});
    ok = ok && (branch(c, p[FP_TEX_INIT], {addr(fs.texture), tb}) & 0xff) == 1;
    for (uint32_t i = 0; i < SOAK_TEXTURES; i++) {
        branch(c, p[FP_TB_STORAGE], {tb, gpu_pool, (i + 1) * IMAGE_BYTES});
        ok = ok && (branch(c, p[FP_TEX_INIT], {addr(s.textures[i]), tb}) & 0xff) == 1;
        s.texture_list[i] = addr(s.textures[i]);
    }
    const uint64_t wb = addr(s.window_builder), win = addr(s.window);
    branch(c, w[SP_WB_DEFAULTS], {wb});
    branch(c, w[SP_WB_DEVICE], {wb, dev});
    branch(c, w[SP_WB_TEXTURES], {wb, SOAK_TEXTURES, addr(s.texture_list)});
    branch(c, w[SP_WB_ACTIVE], {wb, SOAK_ACTIVE});
    ok = ok && (branch(c, w[SP_WIN_INIT], {win, wb}) & 0xff) == 1;
    if (!ok) return SOAK_STEP_OBJECTS;
    branch(c, p[FP_CB_CALLBACK], {cb, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF});
    branch(c, p[FP_CB_CALLBACK_DATA], {cb, at});

    memcpy(fs.uniform, "uniform data 16b", 16);
    fs.clear[2] = 0.5f, fs.clear[3] = 1.0f;
    for (uint32_t f = 0; f < SOAK_FRAMES; f++) {
        // Initialised again while recordings of its old state may still be in the queue.
        if (f == SOAK_REINIT_FRAME) {
            branch(c, p[FP_TB_STORAGE], {tb, gpu_pool, 0});
            if ((branch(c, p[FP_TEX_INIT], {addr(fs.texture), tb}) & 0xff) != 1) return SOAK_STEP_OBJECTS;
        }
        if (branch(c, w[SP_WIN_ACQUIRE], {win, addr(s.window_sync), addr(&s.index)}) != 0) return SOAK_STEP_ACQUIRE;
        if (s.index < 0 || s.index >= (int32_t)SOAK_ACTIVE) return SOAK_STEP_ACQUIRE;
        // The previous frame was waited for: its control memory is taken again, which releases
        // the copies of its recordings. Command memory is left to the callback.
        branch(c, p[FP_CB_ADD_CONTROL], {cb, addr(fs.control), sizeof fs.control});
        for (uint32_t k = 0; k < SOAK_SUBMITS_PER_FRAME; k++) {
            const uint32_t tag = f * SOAK_SUBMITS_PER_FRAME + k;
            memcpy(fs.pool_mem + FRAME_COPY_SRC, &tag, sizeof tag);
            // The last submission of a frame renders into the window's image.
            fs.targets[0] = k + 1 == SOAK_SUBMITS_PER_FRAME ? s.texture_list[s.index] : addr(fs.texture);
            branch(c, p[FP_CB_BEGIN], {cb});
            branch(c, p[FP_CB_TARGETS], {cb, 1, addr(fs.targets), 0, 0, 0});
            branch(c, p[FP_CB_CLEAR], {cb, 0, addr(fs.clear), 0xF});
            branch(c, p[FP_CB_UNIFORM], {cb, mem + FRAME_UNIFORM, 256, 0, 16, addr(fs.uniform)});
            branch(c, p[FP_CB_TEXTURES_DEFERRED], {cb, 4, 0, 2, addr(fs.tex_handles)});
            branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
            branch(c, p[FP_CB_SIGNAL], {cb, ev, 1, 0, 0, 2});
            branch(c, p[FP_CB_COPY], {cb, mem + FRAME_COPY_SRC, mem + FRAME_COPY_DST, 4, 0});
            branch(c, p[FP_CB_FILL], {cb, mem + FRAME_FILL, 4, FRAME_FILL_VALUE ^ tag});
            fs.handle = branch(c, p[FP_CB_END], {cb});
            if (!fs.handle) return SOAK_STEP_HANDLE;
            // The deferred array changes every frame, after recording and before submitting.
            fs.tex_handles[0] = 0x100001 + f, fs.tex_handles[1] = 0x200001 + f;
            branch(c, p[FP_SUBMIT], {queue, 1, addr(&fs.handle)});
            s.submits++;
            branch(c, p[FP_FENCE], {queue, sync, 0, 0});
            // Without a GPU the work is done at submission (already signalled); on a GPU the wait
            // sees it finish (condition satisfied).
            s.wait_result = (uint32_t)branch(c, p[FP_WAIT], {sync, 1000000000});
            if (s.wait_result > 1) return SOAK_STEP_WAIT;
            uint32_t copied, filled;
            memcpy(&copied, fs.pool_mem + FRAME_COPY_DST, sizeof copied);
            memcpy(&filled, fs.pool_mem + FRAME_FILL, sizeof filled);
            if (copied != tag || filled != (FRAME_FILL_VALUE ^ tag)) return SOAK_STEP_MEMORY;
        }
        branch(c, w[SP_PRESENT], {queue, win, (uint64_t)(uint32_t)s.index});
        s.presents++;
        if (kez_sample_soak_frame_hook) kez_sample_soak_frame_hook(s.presents);
    }
    // Every submission added 2 to the event.
    fs.event_value = (uint32_t)branch(c, p[FP_EVENT_VALUE], {ev});
    if (fs.event_value != 2 * s.submits) return SOAK_STEP_MEMORY;
    if (fs.callbacks[0] < 2) return SOAK_STEP_CALLBACK;

    char line[200];
    const int n = snprintf(line, sizeof line,
                           SOAK_REPORT_PREFIX "%u frames, %u submissions, %u presents, command memory added %u "
                                              "times\n",
                           SOAK_FRAMES, s.submits, s.presents, fs.callbacks[0]);
    const uint64_t text = at + sizeof s;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)SOAK_STEP_REPORT;
}
