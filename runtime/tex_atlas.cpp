// The glyph-atlas patcher. No atlas is registered yet (the atlas registry is not built: uploads
// call the registration, which keeps nothing), so every patch answers 0; a definition of the
// texture cache replaces these.
#include "tex_atlas.h"

__attribute__((weak)) int vk_patch_r8_atlas(const uint8_t*, const uint8_t*, const uint8_t*, int, int, uint64_t*) {
    return 0;
}

__attribute__((weak)) void register_r8_atlas(Tex*, uint8_t*, uint32_t, uint32_t, uint32_t, int) {}
