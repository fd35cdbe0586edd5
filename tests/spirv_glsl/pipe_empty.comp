#version 450
// A compute shader without resources.
layout(local_size_x = 1) in;
void main() {}
