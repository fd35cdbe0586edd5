// Pipelines and shaders. Without a pipeline cache there is nothing to switch or to build ahead; the
// prewarm only brings the GPU device up, so that it is ready before the guest starts. A device that
// cannot come up leaves its "vk:" lines and nothing else: the back end decides what that means.
#include "vk_pipeline.h"

#include "nvn_backend.h"
#include "start.h"
#include "vk.h"

void vk_pipeline_async_enable() {}

void vk_pipeline_prewarm() {
    // The null back end runs without a GPU.
    if (gfx_backend_for(rt_config()->gpu) == &gfx_null_backend) return;
    vk_init();
}
