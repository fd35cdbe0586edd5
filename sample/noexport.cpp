// A broken game library for the tests: it loads, but has no kez_game_desc export.
extern "C" __attribute__((visibility("default"))) int kez_game_version() { return 1; }
