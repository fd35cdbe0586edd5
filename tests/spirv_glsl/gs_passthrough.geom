#version 450
#extension GL_NV_geometry_shader_passthrough : require
// A passthrough geometry shader that only picks the layer: the hardware passes the vertices on.
// COLOUR_AT_0 passes a colour through at Location 0; LAYER_AT_0 reads the layer from an input at
// Location 0 that is not passed through; NO_OUT_BLOCK leaves out the output block.
layout(triangles) in;
layout(passthrough) in gl_PerVertex { vec4 gl_Position; } gl_in[];
#ifndef NO_OUT_BLOCK
out gl_PerVertex { vec4 gl_Position; };
#endif
#ifdef COLOUR_AT_0
layout(passthrough, location = 0) in vec4 colour[];
#endif
#ifdef LAYER_AT_0
layout(location = 0) in int layers[];
#endif

void main() {
    if (gl_PrimitiveIDIn > 7) {
        gl_Layer = 3;
        return;
    }
#ifdef LAYER_AT_0
    gl_Layer = layers[0];
#else
    gl_Layer = 2;
#endif
}
