// The sample game's programs as the replay's draw tests and benches bind them: a vertex and a
// fragment shader of the sample, their controls copied as the program keeps them. Needs no test
// framework; include after "sample_shaders.inc".
#pragma once

#include <cstdint>
#include <cstring>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_tex.h"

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

// A vertex of the vertex-colour program: a position and a colour.
struct ColourVtx {
    float pos[3];
    float rgba[4];
};
static_assert(sizeof(ColourVtx) == 28);

// The records before draws of the vertex-colour program: target set and cleared to clear (RGBA),
// prog bound (null binds none), the layout of ColourVtx and size bytes of vertices at vb.
// put(op, payload) appends one record to the caller's writer.
template <class Put>
void colour_setup(Put&& put, const tex_t* target, const float clear[4], const prog_t* prog, uint64_t vb,
                  uint64_t size) {
    p_set_rt rt{};
    rt.n = 1;
    rt.color[0] = target;
    put(OP_SET_RT, rt);
    p_clear_color c{};
    c.mask = 0xf;
    memcpy(c.rgba, clear, sizeof c.rgba);
    put(OP_CLEAR_COLOR, c);
    put(OP_BIND_PROGRAM, p_bind_program{prog, 3});
    p_bind_vattr a{};
    a.first = 0, a.n = 2;
    a.st[0] = 34 | 0 << 8;   // position, 3 floats
    a.st[1] = 46 | 12 << 8;  // colour, 4 floats
    put(OP_BIND_VATTR, a);
    p_bind_vstream st{};
    st.first = 0, st.n = 1, st.st[0] = {sizeof(ColourVtx), 0};
    put(OP_BIND_VSTREAM, st);
    p_bind_vbuf v{};
    v.first = 0, v.n = 1, v.r[0] = {vb, size};
    put(OP_BIND_VBUF, v);
}
