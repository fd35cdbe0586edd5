// Pipelines and shaders: asynchronous graphics pipeline builds.
#include "vk_pipeline.h"
#include "vk_pipeline_rec.h"

void vk_pipeline_stats(VkPipeStats* out) {
    if (!ensure_init()) {
        *out = {};
        return;
    }
    plat_mutex_lock_shared(&P.lock);
    *out = P.stats;
    plat_mutex_unlock_shared(&P.lock);
}
