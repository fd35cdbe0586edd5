// Presentation and image quality.
#include "gfx.h"

#include "fs_save.h"

// Of what must outlive the process only the save data is kept yet (no pipeline cache or play
// time): a running Commit finishes first.
void rt_exit_saves() { fs_save_flush(); }
