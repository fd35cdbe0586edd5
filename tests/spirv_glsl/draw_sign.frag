#version 450
// The integer abs and sign of -3, from a value the compiler cannot fold.
layout(location = 0) out ivec4 o;
void main() {
    int x = int(gl_FragCoord.x * 0.0) - 3;
    o = ivec4(abs(x), sign(x), 0, 1);
}
