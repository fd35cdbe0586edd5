#version 450
// Per-object motion: the screen-space motion in pixels of a fragment from the previous frame's
// clip position c. The input's location is set when the shader is made (the build finds the word
// of its Location literal).
layout(location = 0) in vec4 c;
layout(location = 0) out vec4 motion;
// {target width, target height, jitter x, jitter y}
layout(set = 0, binding = 1) uniform Par { vec4 p; };

void main() {
    motion = vec4(0.0);
    if (c.w > 0.000001) {
        float px = (c.x / c.w * 0.5 + 0.5) * p.x;
        float py = (0.5 - c.y / c.w * 0.5) * p.y;
        motion = vec4(px - (gl_FragCoord.x - p.z), py - (gl_FragCoord.y - p.w), 0.0, 0.0);
    }
}
