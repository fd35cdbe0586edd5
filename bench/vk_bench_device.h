// The benches' Vulkan device: lavapipe unless the environment names another driver. A bench with
// no device stops, naming itself.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gpu/device/vk.h"

inline void bench_vk_device(const char* bench) {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    if (!vk_init()) {
        fprintf(stderr, "%s: no Vulkan device\n", bench);
        exit(1);
    }
}
