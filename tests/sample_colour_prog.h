// The sample game's vertex-colour program (its colour vertex and vertex-colour pixel shaders), its
// controls copied as the program keeps them. Include after "sample_shaders.inc".
#pragma once

#include <cstdint>
#include <cstring>

#include "nvn_program.h"

struct SampleColourProgram {
    alignas(16) uint8_t ctl[2][NVN2_CTL_COPY] = {};
    prog_t p{};
    explicit SampleColourProgram(uint64_t serial = 4242) {
        const SampleShader& vs = SAMPLE_SHADERS[SAMPLE_SHADER_COLOUR_VS];
        const SampleShader& fs = SAMPLE_SHADERS[SAMPLE_SHADER_VCOLOUR_PS];
        memcpy(ctl[0], vs.control, SAMPLE_NVN2_CONTROL_SIZE);
        memcpy(ctl[1], fs.control, SAMPLE_NVN2_CONTROL_SIZE);
        p.magic = NVN_MAGIC_PROG;
        p.nstage = 2;
        p.sd[0] = {(uint64_t)(uintptr_t)vs.code, ctl[0]};
        p.sd[1] = {(uint64_t)(uintptr_t)fs.code, ctl[1]};
        p.serial = serial;
    }
};
