// The sample game's programs as the replay's draw tests and benches bind them: a vertex and a
// fragment shader of the sample, their controls copied as the program keeps them. Needs no test
// framework; include after "sample_shaders.inc".
#pragma once

#include <cstdint>
#include <cstring>

#include "nvn_program.h"

struct SampleProgram {
    alignas(16) uint8_t ctl[2][NVN2_CTL_COPY] = {};
    prog_t p{};
    SampleProgram(uint32_t vs_index, uint32_t fs_index, uint64_t serial) {
        const SampleShader& vs = SAMPLE_SHADERS[vs_index];
        const SampleShader& fs = SAMPLE_SHADERS[fs_index];
        memcpy(ctl[0], vs.control, SAMPLE_NVN2_CONTROL_SIZE);
        memcpy(ctl[1], fs.control, SAMPLE_NVN2_CONTROL_SIZE);
        p.magic = NVN_MAGIC_PROG;
        p.nstage = 2;
        p.sd[0] = {(uint64_t)(uintptr_t)vs.code, ctl[0]};
        p.sd[1] = {(uint64_t)(uintptr_t)fs.code, ctl[1]};
        p.serial = serial;
    }
};

// The sample's vertex-colour program (its colour vertex and vertex-colour pixel shaders).
struct SampleColourProgram : SampleProgram {
    explicit SampleColourProgram(uint64_t serial = 4242)
        : SampleProgram(SAMPLE_SHADER_COLOUR_VS, SAMPLE_SHADER_VCOLOUR_PS, serial) {}
};
