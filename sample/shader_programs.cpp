/*
 * Resolves three NVN procedures by name, lays the shader set out in pool memory and builds the
 * programs from it. Each step feeds the next through the caller's record: the procedures give the
 * pool's GPU base, the copy gives each shader's two addresses, and the stage entries take those
 * addresses.
 */
#include "shader_programs.h"

#include <cstdio>
#include <cstring>

#include "gfx_call.h"
#include "sample_export.h"
#include "shader_set.h"
#include "sample_shaders.inc"

using namespace gfx_call;

static_assert(sizeof(SAMPLE_SHADERS) / sizeof(SAMPLE_SHADERS[0]) == SAMPLE_SHADER_COUNT);

SAMPLE_EXPORT SamplePrograms* kez_sample_programs = nullptr;

uint64_t sample_set_programs(Cpu* c, uint64_t get_proc, uint64_t device, uint64_t pool, uint8_t* mem, uint64_t at,
                             uint64_t room, SamplePrograms* s, uint64_t lr) {
    memset(s, 0, sizeof *s);
    const auto addr = [](const void* p) { return (uint64_t)(uintptr_t)p; };
    static const char* const names[3] = {"nvnProgramInitialize", "nvnProgramSetShaders", "nvnMemoryPoolGetBufferAddress"};
    for (int i = 0; i < 3; i++) {
        snprintf(s->names[i], sizeof s->names[i], "%s", names[i]);
        s->procs[i] = branch(c, get_proc, {device, addr(s->names[i])}, lr);
        if (!s->procs[i]) return 1;
    }
    // Control sections and code into the pool, each 256-byte aligned as the GPU wants code.
    const uint64_t base = branch(c, s->procs[2], {pool}, lr);
    uint64_t ctl_at[SAMPLE_SHADER_COUNT], code_at[SAMPLE_SHADER_COUNT];
    for (uint32_t i = 0; i < SAMPLE_SHADER_COUNT; i++) {
        const SampleShader& sh = SAMPLE_SHADERS[i];
        // The extra 256 covers the rounding after the code, which adds at most 255 bytes: an end
        // at 1000 moves to 1024.
        if (at + SAMPLE_NVN2_CONTROL_SIZE + sh.code_size + 256 > room) return 1;
        memcpy(mem + at, sh.control, SAMPLE_NVN2_CONTROL_SIZE);
        ctl_at[i] = addr(mem + at);
        at += SAMPLE_NVN2_CONTROL_SIZE;
        memcpy(mem + at, sh.code, sh.code_size);
        // Code is named by GPU address and control by host address, so mem must map the pool from
        // its byte 0.
        code_at[i] = base + at;
        at = (at + sh.code_size + 255) & ~255ull;
    }
    // SAMPLE_SHADER_COUNT marks an empty slot, so the compute program passes n = 1.
    static const uint32_t sets[SAMPLE_PROGRAMS][2] = {
        {SAMPLE_SHADER_COLOUR_VS, SAMPLE_SHADER_VCOLOUR_PS},
        {SAMPLE_SHADER_FULLSCREEN_VS, SAMPLE_SHADER_TEXTURE_PS},
        {SAMPLE_SHADER_FULLSCREEN_VS, SAMPLE_SHADER_C3COLOUR_PS},
        {SAMPLE_SHADER_DOUBLE_CS, SAMPLE_SHADER_COUNT},
        {SAMPLE_SHADER_BOUND_VS, SAMPLE_SHADER_BOUND_PS},
    };
    for (int p = 0; p < SAMPLE_PROGRAMS; p++) {
        int n = 0;
        for (uint32_t id : sets[p]) {
            if (id == SAMPLE_SHADER_COUNT) continue;
            s->stages[p][n][0] = code_at[id];
            s->stages[p][n][1] = ctl_at[id];
            n++;
        }
        if ((branch(c, s->procs[0], {addr(s->programs[p]), device}, lr) & 0xff) != 1) return 1;
        // A refusal here only leaves the count short; the loop goes on and the record is still
        // published, but the result is 1.
        s->set += (branch(c, s->procs[1], {addr(s->programs[p]), (uint64_t)n, addr(s->stages[p])}, lr) & 0xff) == 1;
    }
    kez_sample_programs = s;
    return s->set == SAMPLE_PROGRAMS ? 0 : 1;
}
