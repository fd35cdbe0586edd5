#version 450
// One triangle over the target; `pic` carries each corner's coordinates in the picture as the
// scaling blit maps them (a target pixel's centre to the picture's), so that they are interpolated.
layout(push_constant) uniform Over {
    vec4 box;   // the letterbox rectangle in target pixels: x, y, width, height
    vec4 map;   // the picture's coordinates at the rectangle's corner, and their step a pixel
    vec4 dim;   // the layer's background (premultiplied), for menu_dimmed.frag
    vec2 size;  // the target's
    float encode;
} p;

layout(location = 0) out vec2 pic;

void main() {
    vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    pic = p.map.xy + (uv * p.size - p.box.xy) * p.map.zw;
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
