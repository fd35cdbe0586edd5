// Pipelines and shaders. Nothing is built ahead yet: the prewarm only brings the GPU device and the
// pipeline module up, so that both are ready before the guest starts. A device that cannot come up leaves its "vk:" lines
// and nothing else: the back end decides what that means.
#include "vk_pipeline.h"

#include "nvn_backend.h"
#include "start.h"
#include "vk.h"
#include "vk_pipeline_rec.h"

void vk_pipeline_prewarm() {
    // The null back end runs without a GPU.
    if (gfx_backend_for(rt_config()->gpu) == &gfx_null_backend) return;
    ensure_init();
}
