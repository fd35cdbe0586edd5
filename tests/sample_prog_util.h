// The sample game's full-screen programs as the replay's draw tests bind them: the full-screen
// vertex shader with one of the sample's fragment shaders, their controls copied as the program
// keeps them. The sample's shader set (sample_shaders.inc) comes with it: a test that includes
// this header includes the set through it only.
#pragma once

#include <cstdint>
#include <cstring>

#include "nvn_program.h"
#include "shader_set.h"

#include "sample_shaders.inc"

struct FullProgram {
    alignas(16) uint8_t ctl[2][NVN2_CTL_COPY] = {};
    prog_t p{};
    explicit FullProgram(uint32_t fs_index) {
        const SampleShader& vs = SAMPLE_SHADERS[SAMPLE_SHADER_FULLSCREEN_VS];
        const SampleShader& fs = SAMPLE_SHADERS[fs_index];
        memcpy(ctl[0], vs.control, SAMPLE_NVN2_CONTROL_SIZE);
        memcpy(ctl[1], fs.control, SAMPLE_NVN2_CONTROL_SIZE);
        p.magic = NVN_MAGIC_PROG;
        p.nstage = 2;
        p.sd[0] = {(uint64_t)(uintptr_t)vs.code, ctl[0]};
        p.sd[1] = {(uint64_t)(uintptr_t)fs.code, ctl[1]};
        p.serial = 4300 + fs_index;
    }
};
