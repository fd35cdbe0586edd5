#version 450
// An image read and an image write without the without-format capabilities, and a local size.
layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;
layout(binding = 0, rgba8) uniform readonly image2D src;
layout(binding = 1, rgba8) uniform writeonly image2D dst;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(dst, p, imageLoad(src, p));
}
