#version 450
// One triangle over the whole target; nothing but the position (and with POINT_SIZE the size of a
// point).
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
#ifdef POINT_SIZE
    gl_PointSize = 2.0;
#endif
}
