#version 450
// Stands in for the game's FXAA draw: its picture unchanged, sampled where FXAA would sample it.
layout(set = 0, binding = 1) uniform sampler2D picture;
layout(location = 0) noperspective in vec4 uv;
layout(location = 0) out vec4 colour;

void main() { colour = textureLod(picture, uv.xy, 0.0); }
