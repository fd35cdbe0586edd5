// The Vulkan commands the runtime calls by name (core 1.0 to 1.3, surfaces and swapchains): the
// program links no Vulkan library; each command is defined here and forwards to the system's
// loader (plat_vk_sym), looked up when the command is first called. Without a loader the program
// runs without a GPU (rt_configure); a command called all the same stops the process.
#pragma once

// How many commands are defined this way.
int vk_loader_commands();
// The i-th command's name, null past the last.
const char* vk_loader_name(int i);
// 1 when the i-th command has been looked up.
int vk_loader_bound(int i);
