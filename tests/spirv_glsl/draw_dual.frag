#version 450
// Two colour outputs; blended as first and second source they give their product.
layout(location = 0) out vec4 a;
layout(location = 1) out vec4 b;
void main() {
    a = vec4(0.5, 1.0, 0.25, 1.0);
    b = vec4(0.5, 0.5, 1.0, 1.0);
}
