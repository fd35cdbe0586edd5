#version 450
// A NaN, infinity, a number and a negative NaN, from bits the compiler cannot fold.
layout(location = 0) out vec4 o;
void main() {
    uint k = uint(gl_FragCoord.x) * 0u;
    o = vec4(uintBitsToFloat(0x7fc00000u + k), uintBitsToFloat(0x7f800000u + k), 0.5,
             uintBitsToFloat(0xff800001u + k));
}
