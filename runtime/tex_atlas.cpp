// The glyph-atlas patcher. No atlas is registered yet (the texture cache does not exist), so every
// patch answers 0; a definition of the texture cache replaces this one.
#include "tex_atlas.h"

__attribute__((weak)) int vk_patch_r8_atlas(const uint8_t*, const uint8_t*, const uint8_t*, int, int, uint64_t*) {
    return 0;
}
