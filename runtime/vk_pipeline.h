// Pipelines and shaders: the start-up prewarm that the boot runs before the first guest
// instruction. The pipeline cache is not part of this build yet: the prewarm brings the GPU device
// up, unless the null back end is configured.
#pragma once

#include <cstdint>

// Decides from the settings and the GPU whether pipelines are built on worker threads, and turns
// that on when so; called once by the boot before it starts the prewarm.
void vk_pipeline_async_enable();
// Brings up the GPU device and builds the pipelines recorded by earlier runs; the body of the
// boot's "prewarm" thread.
void vk_pipeline_prewarm();

// The number of the latest queue submission (0 before the first).
uint64_t nvn_submit_count();
