// A broken game library for the tests: it loads, but has no kez_game_desc export.
#include "sample_export.h"

extern "C" SAMPLE_EXPORT int kez_game_version() { return 1; }
