#version 450
#extension GL_NV_viewport_array2 : require
#extension GL_NV_geometry_shader_passthrough : require
// A viewport-mask geometry shader: the triangle goes to every viewport whose bit MASK sets.
// TWO_FUNCS computes the mask in a function of its own; WRITES_LAYER also writes the layer;
// COLOUR_AT_0 passes a colour through at Location 0; READS_MASK adds its bits to the mask it reads.
layout(triangles) in;
layout(passthrough) in gl_PerVertex { vec4 gl_Position; } gl_in[];
out gl_PerVertex { vec4 gl_Position; };
#ifdef COLOUR_AT_0
layout(passthrough, location = 0) in vec4 colour[];
#endif

#ifdef TWO_FUNCS
int cascades() { return MASK; }
#endif

void main() {
#ifdef READS_MASK
    gl_ViewportMask[0] = 1;
    gl_ViewportMask[0] |= MASK;
#elif defined(TWO_FUNCS)
    gl_ViewportMask[0] = cascades();
#else
    gl_ViewportMask[0] = MASK;
#endif
#ifdef WRITES_LAYER
    gl_Layer = 1;
#endif
}
