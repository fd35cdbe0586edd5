// Presentation and image quality.
#include "gfx.h"

// Nothing is kept yet that must outlive the process: no save data, pipeline cache or play time.
void rt_exit_saves() {}
