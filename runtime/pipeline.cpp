// Pipelines and shaders. Without a pipeline cache there is nothing to switch or to build ahead.
#include "pipeline.h"

void vk_pipeline_async_enable() {}

void vk_pipeline_prewarm() {}
