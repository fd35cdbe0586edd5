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

uint64_t sample_frame_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + FRAME_AT;
    FrameState& s = guest<FrameState>(at);
    memset(&s, 0, sizeof s);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&s); };
    static const char* const names[] = {
#define SAMPLE_FRAME_NAME(id, name) name,
        SAMPLE_FRAME_PROCS(SAMPLE_FRAME_NAME)
#undef SAMPLE_FRAME_NAME
    };
    for (uint32_t i = 0; i < FP_COUNT; i++) snprintf(s.names[i], sizeof s.names[i], "%s", names[i]);
    snprintf(s.names[FP_COUNT], sizeof s.names[0], "%s", "nvnDeviceGetProcAddress");
    const uint64_t loader = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_GFX_SLOT_OFF);
    s.get_proc = branch(c, loader, {addr(s.names[FP_COUNT])});
    if (!s.get_proc) return FRAME_STEP_PROCS;
    for (uint32_t i = 0; i < FP_COUNT; i++) {
        s.procs[i] = branch(c, s.get_proc, {addr(s.device), addr(s.names[i])});
        if (!s.procs[i]) return FRAME_STEP_PROCS;
    }
    const uint64_t* p = s.procs;
    const uint64_t dev = addr(s.device), pool = addr(s.pool), gpu_pool = addr(s.gpu_pool), pb = addr(s.pool_builder);
    const uint64_t queue = addr(s.queue), ev = addr(s.event), sync = addr(s.sync), cb = addr(s.cmdbuf);
    const uint64_t mem = addr(s.pool_mem);

    // The objects: a device; a pool on the heap and a GPU-only one; a queue, an event, a sync.
    branch(c, p[FP_DEV_DEFAULTS], {addr(s.dev_builder)});
    branch(c, p[FP_DEV_FLAGS], {addr(s.dev_builder), 0});
    bool ok = (branch(c, p[FP_DEV_INIT], {dev, addr(s.dev_builder)}) & 0xff) == 1;
    branch(c, p[FP_POOLB_DEFAULTS], {pb});
    branch(c, p[FP_POOLB_DEVICE], {pb, dev});
    branch(c, p[FP_POOLB_STORAGE], {pb, mem, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_CPU});
    ok = ok && (branch(c, p[FP_POOL_INIT], {pool, pb}) & 0xff) == 1;
    branch(c, p[FP_POOLB_STORAGE], {pb, 0, FRAME_POOL_SIZE});
    branch(c, p[FP_POOLB_FLAGS], {pb, POOL_GPU_ONLY});
    ok = ok && (branch(c, p[FP_POOL_INIT], {gpu_pool, pb}) & 0xff) == 1;
    branch(c, p[FP_QB_DEVICE], {addr(s.queue_builder), dev});
    branch(c, p[FP_QB_DEFAULTS], {addr(s.queue_builder)});
    ok = ok && (branch(c, p[FP_QUEUE_INIT], {queue, addr(s.queue_builder)}) & 0xff) == 1;
    branch(c, p[FP_EB_DEFAULTS], {addr(s.event_builder)});
    branch(c, p[FP_EB_STORAGE], {addr(s.event_builder), pool, FRAME_EVENT});
    ok = ok && (branch(c, p[FP_EVENT_INIT], {ev, addr(s.event_builder)}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_SYNC_INIT], {sync}) & 0xff) == 1;
    ok = ok && (branch(c, p[FP_CB_INIT], {cb, dev}) & 0xff) == 1;
    // The colour target: a 64 x 64 RGBA8 texture in the GPU-only pool.
    const uint64_t tb = addr(s.texture_builder);
    branch(c, p[FP_TB_DEFAULTS], {tb});
    branch(c, p[FP_TB_DEVICE], {tb, dev});
    branch(c, p[FP_TB_TARGET], {tb, 1});
    branch(c, p[FP_TB_FORMAT], {tb, 37});
    branch(c, p[FP_TB_SIZE], {tb, 64, 64});
    branch(c, p[FP_TB_STORAGE], {tb, gpu_pool, 0});
    ok = ok && (branch(c, p[FP_TEX_INIT], {addr(s.texture), tb}) & 0xff) == 1;
    s.targets[0] = addr(s.texture);
    if (!ok) return FRAME_STEP_OBJECTS;
    // The programs the frame's draws and dispatches use.
    if (sample_set_programs(c, s.get_proc, dev, pool, s.pool_mem, FRAME_SHADERS, FRAME_COMMAND, &s.programs, PC + 4))
        return FRAME_STEP_PROGRAMS;
    branch(c, p[FP_CB_CALLBACK], {cb, SAMPLE_SDK_BASE + FRAME_MEM_CB_OFF});
    branch(c, p[FP_CB_CALLBACK_DATA], {cb, at});

    // The frame's bytes the records read and replace.
    memcpy(s.pool_mem + FRAME_COPY_SRC, "frame copy: 32 bytes of source!", 32);
    memset(s.pool_mem + FRAME_FILL, 0xAB, 8);
    memcpy(s.uniform, "uniform data 16b", 16);
    s.clear[0] = 0.25f, s.clear[3] = 1.0f;
    s.tex_handles[0] = 0x100001, s.tex_handles[1] = 0x100002;

    // The recording: no command or control memory yet, so the callback adds both.
    branch(c, p[FP_CB_BEGIN], {cb});
    branch(c, p[FP_CB_TARGETS], {cb, 1, addr(s.targets), 0, 0, 0});
    branch(c, p[FP_CB_CLEAR], {cb, 0, addr(s.clear), 0xF});
    branch(c, p[FP_CB_UNIFORM], {cb, mem + FRAME_UNIFORM, 256, 0, 16, addr(s.uniform)});
    branch(c, p[FP_CB_TEXTURES_DEFERRED], {cb, 4, 0, 2, addr(s.tex_handles)});
    branch(c, p[FP_CB_DRAW], {cb, 4, 0, 3});
    branch(c, p[FP_CB_SIGNAL], {cb, ev, 1, 0, 0, 2});
    branch(c, p[FP_CB_COUNTER], {cb, 0, mem + FRAME_COUNTER});
    branch(c, p[FP_CB_COPY], {cb, mem + FRAME_COPY_SRC, mem + FRAME_COPY_DST, 32, 0});
    branch(c, p[FP_CB_FILL], {cb, mem + FRAME_FILL, 6, FRAME_FILL_VALUE});
    s.handle = branch(c, p[FP_CB_END], {cb});
    if (s.callbacks[0] != 1 || s.callbacks[1] != 1) return FRAME_STEP_CALLBACK;
    if (!s.handle) return FRAME_STEP_HANDLE;

    // The deferred array changes after recording; the submission reads it again.
    s.tex_handles[1] = 0x100003;
    branch(c, p[FP_SUBMIT], {queue, 1, addr(&s.handle)});
    branch(c, p[FP_FENCE], {queue, sync, 0, 0});
    s.sync_result = (uint32_t)branch(c, p[FP_WAIT], {sync, 1000000000});
    if (s.sync_result != 0) return FRAME_STEP_WAIT;

    s.event_value = (uint32_t)branch(c, p[FP_EVENT_VALUE], {ev});
    uint64_t counter[2];
    memcpy(counter, s.pool_mem + FRAME_COUNTER, sizeof counter);
    uint32_t fill[2];
    memcpy(fill, s.pool_mem + FRAME_FILL, sizeof fill);
    const bool mem_ok = s.event_value == 2 && counter[0] == 0 && counter[1] != 0 &&
                        memcmp(s.pool_mem + FRAME_COPY_DST, s.pool_mem + FRAME_COPY_SRC, 32) == 0 &&
                        memcmp(s.pool_mem + FRAME_UNIFORM, s.uniform, 16) == 0 && fill[0] == FRAME_FILL_VALUE &&
                        fill[1] == 0xABABABABu;
    if (!mem_ok) return FRAME_STEP_MEMORY;

    char line[200];
    const int n = snprintf(line, sizeof line,
                           FRAME_REPORT_PREFIX "event %u, counter timestamp set, 32 bytes copied, 16 bytes of uniform data, "
                                               "fill %#x, sync wait %u\n",
                           s.event_value, fill[0], s.sync_result);
    const uint64_t text = at + sizeof s;
    memcpy(&guest<char>(text), line, (size_t)n);
    c->x[0] = text;
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 8);
    return c->x[0] == 0 ? 0 : (uint64_t)FRAME_STEP_REPORT;
}
