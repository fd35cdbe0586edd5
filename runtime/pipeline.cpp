// Pipelines and shaders. Without a pipeline cache there is nothing to switch or to build ahead.
#include "pipeline.h"

void vk_pipeline_async_enable() {}

void vk_pipeline_prewarm() {}

// Stands in until the submission path counts submissions (its definition wins the link).
__attribute__((weak)) uint64_t nvn_submit_count() { return 0; }
