// A stand-in of the game's tonemap: the ACES fit's constants as 32-bit floats (all four, or three
// with -DTHREE), or as 64-bit ones with -DDOUBLES.
#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;

#ifdef DOUBLES
void main() {
    dvec4 d = dvec4(v);
    d = d * 0.59719LF + 0.983729LF;
    d = d * (d * 0.432951LF) + 1.60475LF;
    o = vec4(d);
}
#else
vec4 shoulder(vec4 x) { return x * (x * 0.432951); }

void main() {
    o = shoulder(v * 0.59719 + 0.983729);
#ifndef THREE
    o += 1.60475;
#endif
}
#endif
