#version 450
// Interface locations of several types, one packed by a component, one an array.
layout(location = 0) in vec3 pos;
layout(location = 2) in ivec4 idx;
layout(location = 1) out float o1;
layout(location = 3) flat out uvec2 o3;
layout(location = 5, component = 1) out vec2 o5;
layout(location = 6) out vec4 arr[2];
void main() {
    gl_Position = vec4(pos, 1.0);
    o1 = float(idx.x);
    o3 = uvec2(idx.yz);
    o5 = pos.xy;
    arr[0] = vec4(pos, 0.0);
    arr[1] = vec4(idx);
}
