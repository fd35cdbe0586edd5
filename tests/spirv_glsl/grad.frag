#version 450
// Gradients built of two scalars each (two-constituent composites), once with Grad alone and once
// with Grad and a constant offset.
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 1) in float a;
layout(location = 2) in float b;
layout(location = 3) in float c;
layout(location = 4) in float d;
layout(location = 0) out vec4 o;
void main() {
    o = textureGrad(tex, uv, vec2(a, b), vec2(c, d));
    o += textureGradOffset(tex, uv, vec2(a, b), vec2(c, d), ivec2(1, 1));
}
