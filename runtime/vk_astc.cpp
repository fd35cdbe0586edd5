// ASTC on the GPU. This build has neither the compute decoder nor the ASTC mode decision: no ASTC
// format is sampled natively and nothing is re-encoded to BC3, so ASTC textures map to RGBA8.
#include "vk_astc.h"

int vk_astc_native(VkFormat) { return 0; }

int vk_astc_bc() { return 0; }
