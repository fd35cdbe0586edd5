#version 450
// The full-screen triangle of the per-frame draw, which also reads what the frame binds to the
// vertex stage: a position from vertex stream 0 and the constant buffer c3. They add zero, so the
// triangle covers the screen whatever the stream holds.
layout(set = 0, binding = 1, std140) uniform c3 { vec4 v; } u3;
layout(location = 0) in vec3 a_pos;
layout(location = 0) out vec2 v_uv;
void main() {
    v_uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    const vec3 zero = min(abs(a_pos + u3.v.xyz), vec3(0.0));
    gl_Position = vec4(v_uv * 2.0 - 1.0 + zero.xy, zero.z, 1.0);
}
