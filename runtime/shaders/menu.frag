#version 450
// The vertex colour times the font atlas (whose white texel serves the untextured shapes).
layout(set = 0, binding = 0) uniform sampler2D atlas;

layout(location = 0) in vec4 col;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec4 o;

void main() {
    o = col * texture(atlas, uv);
}
